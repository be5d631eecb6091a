#include "common/errors.hpp"

namespace vorken {

void errorexit(const char* message, int code) { throw VorkenError(message, code); }

}  // namespace vorken
