/*
 * Hands argv to runcommandline and returns its result as exit status.
 */
#include "frontend/run.hpp"

int main(int, char** argv) { return vorken::runcommandline(argv); }
