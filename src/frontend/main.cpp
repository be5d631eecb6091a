/*
 * Passes argv to runcommandline and returns its result as exit status.
 */
#include "frontend/commandline.hpp"

int main(int, char** argv) { return vorken::runcommandline(argv); }
