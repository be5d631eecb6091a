// The run between two streams: input header, validation, output header and
// pipeline. The library's stream and file functions and the command line
// all run through it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "formats/imagefiles.hpp"
#include "formats/streams.hpp"
#include "pipeline/autoparams.hpp"
#include "pipeline/trailed.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

// What a run needs: the image's geometry, the codec parameters and the
// run's options. The caller fills the options and, when compressing, the
// parameters; the input header fills the geometry (and, when decompressing,
// the parameters).
struct RunSettings {
    Geometry geometry;
    Params params;
    int f_compress = 0;
    int noheader = 0;
    int decoronly = 0;
    int generic8bpp = 0;
    int autoparams = 0;  // -auto: pred and evol chosen per image (pipeline/autoparams.hpp)
    int threads = 1;     // -threads: threads the run may use, 0 for one per core
    int check = 0;       // -check: the check trailer after the stream (formats/trailer.hpp), written or required
    int index = 0;       // -index: the band index after the stream and trailer (formats/bandindex.hpp)
    int testonly = 0;    // mode t: decode and verify, write nothing
    int maxval = 0;      // the PGM's maxval: the source's, or a trailer's; 0 for 2^bpp-1
};

// Checks the complete record; fails with the first violated rule.
void checkparams(const RunSettings& s);

// Whether -auto chooses pred and evol for this run: asked for when
// compressing, on settings that pass checkparams. The trials build coders
// from them, so nothing invalid may reach them; invalid settings are left as
// they are, for the validation after the echo listing to report, as without
// -auto.
bool autochoicewanted(const RunSettings& s);

// Reads the input's header into `s`: PGM when compressing, CDF otherwise.
void readinputheader(InStream& in, RunSettings& s);
// Writes the output's header, unless noheader or testonly.
void writeoutputheader(OutStream& out, const RunSettings& s);

// What a decompression lets follow its stream: -check requires a trailer, a
// test accepts nothing but one, plain decompression ignores other bytes.
TrailerRule trailerrule(const RunSettings& s);

// The pipeline the settings select, on the PGM samples or the compressed
// stream that follow the input header in `in`. A decompression reads the
// stream through `trailed` (made on `in` after the header), or through one
// of its own when that is null; a test (testonly) writes nothing.
void runpipeline(const RunSettings& s, InStream& in, OutStream& out, TrailedInput* trailed = nullptr);

// The run between two streams, step by step, in this order: the input
// header (made with the run), choose(), check(), writeheader(), pipeline().
// A run on files does more between the steps (runfiles).
//
// A compression reads a PGM, PNG or TIFF, told apart by their first bytes:
// the rows of a PNG's or TIFF's reader stand for the samples that follow a
// PGM's header. A decompression writes PGM, or PNG or TIFF through a writer
// that takes the restored samples as a PGM's would follow its header.
class StreamRun {
public:
    // Reads the input header into `s`; `inname` stands for the input in the
    // details of errors.
    StreamRun(RunSettings& s, InStream& in, const std::string& inname = "input");
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    // True for a PNG or TIFF input, which its reader reads.
    bool image() const { return reader_ != nullptr; }
    // Pages of a TIFF after the first, which are not read.
    int pagesleftout() const { return reader_ ? reader_->pagesleftout() : 0; }
    // What follows the input header: the samples, or the compressed stream.
    InStream& body() { return *body_; }
    // From now on (before choose()), the body is read through `through`, a
    // stream on body() (one that counts, say).
    void readthrough(InStream& through) { body_ = &through; }

    // -auto: pred and evol from the first rows, which are held back for the
    // pipeline (autochoicewanted says when).
    void choose();
    // Validates the settings; when decompressing, looks for the check
    // trailer, whose maxval the output header then states. With
    // `streaming`, a pipe is decoded as it arrives, and its trailer shows
    // only after pipeline(): the header must then take trailermaxval().
    void check(bool streaming = false);
    // Whether a check trailer vouches for the samples (after check(); after
    // pipeline() for a pipe decoded as it arrives).
    bool checked() const { return trailed_ && trailed_->checked(); }
    // The maxval the output header must state, as far as the trailer is
    // known.
    int trailermaxval() const { return trailed_ ? trailed_->maxval() : s_.maxval; }
    // What use the decoding made of a band index (after pipeline()).
    IndexUse indexuse() const { return trailed_ ? trailed_->indexuse : IndexUse{}; }
    // Writes the output header into `out` (unless noheader or testonly), or,
    // decompressing to `format` PNG or TIFF, makes the writer of that file.
    void writeheader(OutStream& out, ImageFormat format = ImageFormat::pgm);
    // Where the pipeline writes after the header: `out`, or the writer's rows.
    OutStream& outbody(OutStream& out) { return imageout_ ? static_cast<OutStream&>(*imageout_) : out; }
    // The pipeline into `out` (outbody(), or a stream on it); then a PNG's or
    // TIFF's file is completed.
    void pipeline(OutStream& out);

private:
    RunSettings& s_;
    InStream& in_;
    std::unique_ptr<ImageReader> reader_;
    std::optional<ImageInStream> imagein_;
    InStream* body_;
    std::optional<AutoChoice> choice_;
    std::optional<TrailedInput> trailed_;
    std::unique_ptr<ImageWriter> writer_;
    std::optional<ImageOutStream> imageout_;
};

// One run between streams: input header, validation, output header (unless
// noheader), pipeline; a decompression writes `format`. Returns the pages
// of a TIFF left out after its first.
int runstreams(RunSettings& s, InStream& in, OutStream& out, ImageFormat format = ImageFormat::pgm,
               const std::string& inname = "input");

// The message for a failed write of this run's output.
const char* writeerrormessage(const RunSettings& s);

}  // namespace vorken
