# How the program is linked: vorken_static_program_options(VAR ALLOWPIE)
# sets VAR to the link options of the first static form that works with the
# flags in use (-static-pie, when ALLOWPIE says that every library it needs
# has a static archive, then the C++ runtime alone), or to nothing for a
# dynamically linked program, following VORKEN_STATIC_PROGRAM.
include(CheckCXXSourceCompiles)

# The compile and link flags this directory's targets are built with.
function(vorken_flags_in_use var)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    string(APPEND flags " ${CMAKE_CXX_FLAGS_${config}} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
  endif()
  get_directory_property(compileoptions COMPILE_OPTIONS)
  get_directory_property(linkoptions LINK_OPTIONS)
  string(APPEND flags " ${compileoptions} ${linkoptions}")
  set(${var} "${flags}" PARENT_SCOPE)
endfunction()

function(vorken_static_program_options var allowpie)
  set(${var} "" PARENT_SCOPE)
  if(VORKEN_STATIC_PROGRAM STREQUAL "OFF" OR NOT VORKEN_STATIC_PROGRAM)
    message(STATUS "Program: linked dynamically (VORKEN_STATIC_PROGRAM=OFF)")
    return()
  endif()
  vorken_flags_in_use(flags)
  if(VORKEN_SANITIZE OR flags MATCHES "-fsanitize=")
    if(VORKEN_STATIC_PROGRAM STREQUAL "ON")
      message(FATAL_ERROR "VORKEN_STATIC_PROGRAM=ON, but a sanitizer is in use, whose runtime needs dynamic linking")
    endif()
    message(STATUS "Program: linked dynamically (a sanitizer is in use)")
    return()
  endif()
  # The checks' results stand as long as the flags do.
  if(NOT flags STREQUAL "${VORKEN_STATIC_FLAGS_CHECKED}")
    unset(VORKEN_LINKS_STATIC_PIE CACHE)
    unset(VORKEN_LINKS_STATIC_RUNTIME CACHE)
    set(VORKEN_STATIC_FLAGS_CHECKED "${flags}" CACHE INTERNAL "flags of the static link checks")
  endif()
  # A program that uses what vorken's does: threads, exceptions, RTTI.
  set(probe [=[
#include <stdexcept>
#include <thread>
struct A { virtual ~A() = default; };
struct B : A {};
int main(int argc, char**) {
    int r = 0;
    std::thread t([&] { r = argc; });
    t.join();
    A* a = argc > 5 ? nullptr : new B;
    try { if (!dynamic_cast<B*>(a)) throw std::runtime_error("x"); } catch (const std::exception&) { r = 2; }
    delete a;
    return r == 1 ? 0 : 1;
}
]=])
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  if(allowpie)
    check_cxx_source_compiles("${probe}" VORKEN_LINKS_STATIC_PIE)
  endif()
  if(allowpie AND VORKEN_LINKS_STATIC_PIE)
    message(STATUS "Program: linked statically (-static-pie)")
    set(${var} -static-pie PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_REQUIRED_FLAGS "")
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-libstdc++ -static-libgcc)
  check_cxx_source_compiles("${probe}" VORKEN_LINKS_STATIC_RUNTIME)
  if(VORKEN_LINKS_STATIC_RUNTIME)
    message(STATUS "Program: the C++ runtime linked statically (-static-libstdc++ -static-libgcc)")
    set(${var} -static-libstdc++ -static-libgcc PARENT_SCOPE)
    return()
  endif()
  if(VORKEN_STATIC_PROGRAM STREQUAL "ON")
    message(FATAL_ERROR "VORKEN_STATIC_PROGRAM=ON, but no static form of the program links with these flags")
  endif()
  message(STATUS "Program: linked dynamically (no static form links with these flags)")
endfunction()
