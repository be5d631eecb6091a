// The run sequence, shared by the command line and the library.
#pragma once

#include "formats/streams.hpp"
#include "frontend/settings.hpp"

namespace vorken {

// Runs `vorken c|d infile outfile [switches]` from argv (null-terminated) and
// returns the exit status. Prints exactly what the command line prints:
// normal output on stdout, one error message on stderr.
int runcommandline(char** argv);

// One run on named files, from opening the input to closing the output:
// input header, `listing` (may be null; called before validation, as the
// echo listing is), validation, output opened, output header, pipeline, and
// a checked close. Fails through errorexit.
void runfiles(Settings& s, void (*listing)(const Settings&));

// One run between streams: input header, validation, output header (unless
// noheader), pipeline.
void runstreams(Settings& s, InStream& in, OutStream& out);

// The pipeline the settings select, on the PGM samples or the compressed
// stream that follow the input header in `in`.
void runpipeline(const Settings& s, InStream& in, OutStream& out);

// The message for a failed write of this run's output.
const char* writeerrormessage(const Settings& s);

}  // namespace vorken
