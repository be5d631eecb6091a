/*
 * Turns a failure into a thrown VorkenError; control leaves by exception, never by return.
 */
#include "common/errors.hpp"

namespace vorken {

void errorexit(const char* message, int code) { throw VorkenError(message, code); }

void errorexit(const char* message, int code, const std::string& detail) {
    throw VorkenError(message, code, detail);
}

}  // namespace vorken
