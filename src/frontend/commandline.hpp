// The program: `vorken c|d infile outfile [switches]`, `vorken t infile`,
// help and version.
#pragma once

namespace vorken {

// Runs the command line in argv (null-terminated) and returns the exit
// status. Prints exactly what the program prints: normal output on stdout
// (on stderr when the output file is stdout), one error message on stderr.
int runcommandline(char** argv);

}  // namespace vorken
