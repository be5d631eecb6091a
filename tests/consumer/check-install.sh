#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and checks it from a user's
# side: the installed files, the public header on its own, find_package with
# its version check, and pkg-config when it is present.
#
#   check-install.sh BUILD_DIR SOURCE_DIR CXX [CONFIG] [FLAGS] [CC] [make]
#
# FLAGS are compile and link flags the consumer needs as well (the sanitizer
# flags of a sanitized build). CC, the C compiler, builds the C consumer
# (default: cc). With "make", the tree is installed by the Makefile's
# `make install PREFIX=...`, as a user does, else by cmake --install.
set -euo pipefail
build=$1 src=$2 cxx=$3 config=${4:-Release} flags=${5:-} cc=${6:-cc} how=${7:-cmake}

work=$(mktemp -d "$build/consumer-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$how" = make ]; then
  make -C "$src" install PREFIX="$prefix" INSTALLBUILD="$build" JOBS=2 >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "make install"; }
else
  cmake --install "$build" --prefix "$prefix" --config "$config" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install"; }
fi

# What a user gets: the program, the manual page, the library, the package
# files, and of the headers only the public one.
[ -x "$prefix/bin/vorken" ] || fail "bin/vorken missing"
[ -f "$prefix/share/man/man1/vorken.1" ] || fail "man page missing"
[ -f "$prefix/share/doc/vorken/LICENSE" ] || fail "licence missing"
lib=$(find "$prefix" -name 'libvorken.a' -print -quit)
shared=$(find "$prefix" -name 'libvorken.so.*.*' -print -quit)
[ -n "$lib$shared" ] || fail "neither libvorken.a nor libvorken.so installed"
if [ -n "$shared" ]; then
  # A shared library carries its major version in its soname and exports
  # the public interface alone.
  major=$(sed -n 's/^#define VORKEN_VERSION_MAJOR //p' "$src/include/vorken/vorken.h")
  soname=$(objdump -p "$shared" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "libvorken.so.$major" ] || fail "soname '$soname', not libvorken.so.$major"
  exported=$(nm -DC --defined-only "$shared" | awk '$2 ~ /^[TW]$/' | grep 'vorken::' || true)
  echo "$exported" | grep -q 'vorken::compress(std::span<unsigned char const' || fail "compress not exported"
  echo "$exported" | grep -q 'vorken::info(' || fail "info not exported"
  # The C interface, unmangled.
  cexported=$(nm -D --defined-only "$shared" | awk '$2 == "T" {print $3}' | grep '^vorken_' | sort | tr '\n' ' ')
  want=$(sed -n 's/^VORKEN_API [^(]*[ *]\(vorken_[a-z0-9]*\)(.*/\1/p' "$src/include/vorken/vorken.h" | sort | tr '\n' ' ')
  [ -n "$want" ] && [ "$cexported" = "$want" ] || fail "C functions exported: '$cexported', declared: '$want'"
  if echo "$exported" | grep -E 'vorken::(statinit|readpgmheader|parsecmdline|errorexit|Settings|AlignedRegistry)'; then
    fail "internal functions are exported"
  fi
  export LD_LIBRARY_PATH="$(dirname "$shared")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
config_file=$(find "$prefix" -name vorkenConfig.cmake -print -quit)
[ -n "$config_file" ] && [ -f "$(dirname "$config_file")/vorkenConfigVersion.cmake" ] ||
  fail "CMake package files missing"
"$prefix/bin/vorken" --version | grep -q '^vorken ' || fail "the installed program does not run"
# The Python module, when the tree built it, importable from the prefix.
if [ -d "$build/python/site/vorken" ]; then
  module=$(find "$prefix" -path '*/vorken/_vorken*.so' -print -quit)
  [ -n "$module" ] || fail "the Python module was built but not installed"
  site=$(dirname "$(dirname "$module")")
  (cd "$work" && PYTHONPATH=$site /usr/bin/python3 -c 'import vorken, sys; sys.exit(not vorken.__file__.startswith(sys.argv[1]))' "$site") ||
    fail "the installed Python module is not the one imported"
fi
headers=$(cd "$prefix/include" && find . -type f | sort)
[ "$headers" = "$(printf './vorken/vorken.h\n./vorken/vorken.hpp')" ] || fail "installed headers: $headers"

# The headers compile by themselves, with the project's warnings as errors:
# the C++ one, and the C one as C11 and as C++.
echo '#include <vorken/vorken.hpp>' |
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -I"$prefix/include" -x c++ - || fail "the header does not compile on its own"
echo '#include <vorken/vorken.h>' |
  "$cc" -std=c11 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -I"$prefix/include" -x c - || fail "the C header does not compile as C11"
echo '#include <vorken/vorken.h>' |
  "$cxx" -std=c++11 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -I"$prefix/include" -x c++ - || fail "the C header does not compile as C++11"

# find_package: configure, build and run the example program.
cmake -S "$src/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$config" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" ||
  { cat "$work/configure.log"; fail "configuring the consumer"; }
found=$(sed -n 's/^vorken_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
case "$found" in "$prefix"/*) ;; *) fail "find_package took vorken from '$found', not the scratch prefix" ;; esac
cmake --build "$work/cmake" >"$work/build.log" || { cat "$work/build.log"; fail "building the consumer"; }
"$work/cmake/consumer" || fail "the consumer built with CMake"
"$work/cmake/consumer-info" || fail "the second consumer built with CMake"

# The C consumer: a project of C alone.
cmake -S "$src/tests/consumer/c" -B "$work/cmake-c" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE="$config" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure-c.log" 2>&1 ||
  { cat "$work/configure-c.log"; fail "configuring the C consumer"; }
cmake --build "$work/cmake-c" >"$work/build-c.log" 2>&1 || { cat "$work/build-c.log"; fail "building the C consumer"; }
"$work/cmake-c/consumer-c" >/dev/null || fail "the C consumer built with CMake"

# The version file turns down a request for a later major version.
mkdir "$work/later"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(later LANGUAGES CXX)\nfind_package(vorken 5 REQUIRED)\n' \
  >"$work/later/CMakeLists.txt"
if cmake -S "$work/later" -B "$work/later/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >/dev/null 2>&1; then
  fail "find_package(vorken 5) succeeded against version 4"
fi

# pkg-config: the same program compiled by hand, seeing only this prefix.
if command -v pkg-config >/dev/null; then
  pcdir=$(dirname "$(find "$prefix" -name vorken.pc -print -quit)")
  export PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_PATH=
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 $flags "$src/tests/consumer/main.cpp" -o "$work/consumer-pc" \
    $(pkg-config --cflags --libs vorken) || fail "compiling with pkg-config flags"
  "$work/consumer-pc" || fail "the consumer built with pkg-config"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++20 $flags "$src/tests/consumer/info.cpp" -o "$work/consumer-info-pc" \
    $(pkg-config --cflags --libs vorken) || fail "compiling the second consumer with pkg-config flags"
  "$work/consumer-info-pc" || fail "the second consumer built with pkg-config"
  # C links the static library with the C++ runtime that --static names.
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c11 $flags "$src/tests/consumer/c/main.c" -o "$work/consumer-c-pc" \
    $(pkg-config --cflags --libs --static vorken) || fail "compiling the C consumer with pkg-config flags"
  "$work/consumer-c-pc" >/dev/null || fail "the C consumer built with pkg-config"
else
  echo "pkg-config not found: pkg-config check skipped"
fi
# The README shows these very programs as its library examples, in order.
readme_example() {
  awk -v want="$1" '/^## Library/ {on = 1} on && /^```cpp/ {n++; if (n == want) {code = 1; next}}
    code && /^```/ {exit} code' "$src/README.md"
}
[ "$(readme_example 1)" = "$(cat "$src/tests/consumer/main.cpp")" ] ||
  fail "the README's first library example differs from tests/consumer/main.cpp"
[ "$(readme_example 2)" = "$(cat "$src/tests/consumer/info.cpp")" ] ||
  fail "the README's second library example differs from tests/consumer/info.cpp"
c_example() {
  awk '/^### From C/ {on = 1} on && /^```c$/ {code = 1; next} code && /^```/ {exit} code' "$src/README.md"
}
[ "$(c_example)" = "$(cat "$src/tests/consumer/c/main.c")" ] ||
  fail "the README's C example differs from tests/consumer/c/main.c"
echo "installed tree works"
