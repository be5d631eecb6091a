// The command line's run sequence.
#pragma once

namespace vorken {

// Runs `vorken c|d infile outfile [switches]` from argv (null-terminated) and
// returns the exit status. Prints exactly what the command line prints:
// normal output on stdout, one error message on stderr.
int runcommandline(char** argv);

}  // namespace vorken
