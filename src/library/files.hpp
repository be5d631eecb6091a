// The run on named files, from opening the input to closing the output.
//
// A regular output file is written under a temporary name in its folder and
// takes the target's name only when the run has succeeded; a failed run
// leaves an existing target as it was. The command line adds what only a
// program on a terminal needs (standard streams, the echo listing, a
// progress line, the removal of the temporary file when it is interrupted)
// through RunHooks; the library passes none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "library/run.hpp"

namespace vorken {

// Told of the temporary file that an output is written under while it
// exists, so that an interruption can remove it. The run calls hold()
// before it creates, renames or removes that file and release() after; it
// calls watch() and unwatch() only between the two, so that an interruption
// never finds the file without its name, or a name half written.
class TempFileWatch {
public:
    virtual ~TempFileWatch() = default;
    virtual void hold() = 0;
    virtual void release() = 0;
    virtual void watch(const std::string& name) = 0;
    virtual void unwatch() = 0;
};

// Told how far a run has come.
class ProgressMeter {
public:
    virtual ~ProgressMeter() = default;
    // The samples are `total` bytes, through once the count reaches base + total.
    virtual void start(uint64_t base, uint64_t total) = 0;
    // The bytes counted so far: the input's when compressing or testing, the
    // output's when decompressing.
    virtual void update(uint64_t count) = 0;
    // The samples are through.
    virtual void clear() = 0;
};

// The largest stdio buffer a run gives a file.
inline constexpr std::size_t RUNBUFFERBYTES = std::size_t{1} << 18;

// What the command line adds to a run on files.
struct RunHooks {
    // Once the input header is read, before the settings are validated (the
    // echo listing).
    std::function<void(const RunSettings&)> beforecheck;
    // Once the settings have passed and the output is known not to be the
    // input, before it is opened (`standardoutput`: it is standard output);
    // it may refuse the output through errorexit.
    std::function<void(const RunSettings&, bool standardoutput)> beforeoutput;
    // After the pipeline of a compression of a PGM: the input from the end
    // of the image on.
    std::function<void(InStream& rest)> afterimage;
    bool standardstreams = false;       // "-" names standard input or output
    // With standardstreams: the buffers of standard input and output, of
    // RUNBUFFERBYTES each. They outlive the run, as the streams do: what a
    // failed run left in standard output's buffer is written after it.
    char* standardbuffers[2] = {nullptr, nullptr};
    TempFileWatch* tempfile = nullptr;  // told of the temporary output
    ProgressMeter* progress = nullptr;  // told how far the run has come
};

// The bytes a run read and wrote, and whether a trailer vouched for a
// decompression's samples.
struct RunTotals {
    uint64_t inbytes = 0, outbytes = 0;
    bool checked = false;
    int pagesleftout = 0;  // of a TIFF, after the first page
    IndexUse index;  // what use a decoding on threads made of a band index
};

// One run on named files: input header, beforecheck, validation, output
// opened, output header, pipeline, and a checked close. A test (testonly)
// opens no output. A compression reads a PGM, PNG or TIFF file (by its
// content); a decompression writes PNG or TIFF to a name ending in .png,
// .tif or .tiff, PGM to any other (and to standard output). Fails through
// errorexit.
RunTotals runfiles(RunSettings& s, const std::string& infilename, const std::string& outfilename,
                   const RunHooks& hooks);

}  // namespace vorken
