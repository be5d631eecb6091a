// The single way a run fails: a message and the exit code that goes with it.
//
// Inside the codec a failure is raised with errorexit(), which throws the
// library's public error type. The command line catches it at the top and
// prints it exactly once; the library hands it to its caller. Nothing below
// the top level ever prints or ends the process, so the codec can be embedded.
#pragma once

#include <string>

#include "vorken/vorken.hpp"

namespace vorken {

// Exit codes of the program, by class of failure.
inline constexpr int EXIT_USAGE = -1;       // usage text shown (seen as 255)
inline constexpr int EXIT_PARAMS = 1;       // command line and parameter errors
inline constexpr int EXIT_OPEN = 2;         // a file cannot be opened
inline constexpr int EXIT_HEADER = 3;       // header read or write errors
inline constexpr int EXIT_CODING = 4;       // allocation, pixel I/O, corrupt data
inline constexpr int EXIT_INTERNAL = 100;   // self-check, obsolete model structure

using VorkenError = Error;

// The message of an allocation failure outside the row and model buffers,
// which have messages of their own.
inline constexpr const char* NOMEMORY = "error memory allocation";

// Ends the current run with `message` and exit code `code`.
[[noreturn]] void errorexit(const char* message, int code);
// The same with a line that says what was found (Error::detail).
[[noreturn]] void errorexit(const char* message, int code, const std::string& detail);

}  // namespace vorken
