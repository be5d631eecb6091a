/*
 * Runs one compression or decompression between two streams. The steps share one settings record
 * by reference: reading the input header fills the geometry, the automatic choice may overwrite
 * pred and evol, and the check may replace maxval, so the output header has to come after all
 * three. Rows then pass through a PGM source or sink even for other image formats, because
 * StreamRun puts adapters in place of the plain streams.
 */
#include "library/run.hpp"

#include <cstdint>
#include <optional>

#include "common/errors.hpp"
#include "common/limits.hpp"
#include "formats/headers.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/threaded/threads.hpp"

namespace vorken {

namespace {

template <typename T>
void runpipelineof(const RunSettings& s, InStream& in, OutStream& out, TrailedInput* trailed) {
    const Geometry& g = s.geometry;
    const int threads = runthreads(s.threads);
    if (s.f_compress) {
        PgmRowSource<T> rows(in, g);
        // Stays 0 without -check. Otherwise it is the header's maxval or, when that is 0, the full
        // range of the depth: 10 bits give (1 << 10) - 1 = 1023.
        const int checkmaxval = !s.check ? 0 : s.maxval != 0 ? s.maxval : static_cast<int>((1u << g.bpp) - 1);
        compresschecked<T>(g, s.params, s.decoronly, rows, out, threads, checkmaxval, s.index != 0);
        return;
    }
    // Declared outside the condition because `trailed` may point into it until decoding ends.
    std::optional<TrailedInput> own;
    if (trailed == nullptr) trailed = &own.emplace(in, g, s.params, trailerrule(s));
    if (s.testonly) {
        DiscardRowSink<T> rows;
        decodechecked<T>(g, s.params, *trailed, rows, threads);
    } else {
        PgmRowSink<T> rows(out, g);
        decodechecked<T>(g, s.params, *trailed, rows, threads);
    }
}

}  // namespace

TrailerRule trailerrule(const RunSettings& s) {
    // Tested before testonly, so a test run with -check also requires the trailer.
    if (s.check) return TrailerRule::required;
    return s.testonly ? TrailerRule::exact : TrailerRule::lenient;
}

void checkparams(const RunSettings& s) {
    checkcodecparams(s.geometry, s.params);
    if (s.decoronly && !s.f_compress) errorexit("-decoronly not allowed for decompression", EXIT_PARAMS);
    // Symbol rows are no compressed file; nothing could read a trailer after them.
    if (s.check && s.decoronly) errorexit("-check not allowed with -decoronly", EXIT_PARAMS);
    if (s.index && s.decoronly) errorexit("-index not allowed with -decoronly", EXIT_PARAMS);
}

bool autochoicewanted(const RunSettings& s) {
    if (!s.autoparams || !s.f_compress) return false;
    try {
        checkparams(s);
    } catch (const VorkenError&) {
        // The error is dropped here; StreamRun::check() validates again and lets it out.
        return false;
    }
    return true;
}

void readinputheader(InStream& in, RunSettings& s) {
    if (s.f_compress) readpgmheader(in, s.geometry, &s.maxval);
    else readcdfheader(in, s.geometry, s.params);
}

void writeoutputheader(OutStream& out, const RunSettings& s) {
    if (s.noheader || s.testonly) return;
    if (s.f_compress) writecdfheader(out, s.geometry, s.params);
    else writepgmheader(out, s.geometry, s.maxval);
}

void runpipeline(const RunSettings& s, InStream& in, OutStream& out, TrailedInput* trailed) {
    if (usesgenericrows(s.geometry.bpp, s.generic8bpp)) runpipelineof<uint16_t>(s, in, out, trailed);
    else runpipelineof<uint8_t>(s, in, out, trailed);
}

const char* writeerrormessage(const RunSettings& s) {
    if (!s.f_compress) return "error writting pixels to outfile";
    return s.decoronly ? "error writting decorelated pixels to outfile"
                       : "error writting compressed pixels to outfile";
}

StreamRun::StreamRun(RunSettings& s, InStream& in, const std::string& inname) : s_(s), in_(in), body_(&in) {
    // A decompression takes the pgm value only to reach the branch below, where readinputheader()
    // reads the compressed file's header instead.
    const ImageFormat f = s.f_compress ? sniffformat(in) : ImageFormat::pgm;
    if (f == ImageFormat::pgm) {
        readinputheader(in, s);
        return;
    }
    reader_ = openimage(f, in, inname);
    s.geometry = reader_->geometry();
    s.maxval = reader_->maxval();
    body_ = &imagein_.emplace(*reader_);
}

// Made even when nothing is to be chosen; rows() then hands back the body itself. The body is
// bound here, so a later readthrough() would not reach the pipeline.
void StreamRun::choose() { choice_.emplace(autochoicewanted(s_), s_.geometry, s_.params, *body_); }

void StreamRun::check(bool streaming) {
    checkparams(s_);
    // Built only after checkparams() has passed the geometry and parameters it takes.
    if (!s_.f_compress) s_.maxval = trailed_.emplace(in_, s_.geometry, s_.params, trailerrule(s_), streaming).maxval();
}

void StreamRun::writeheader(OutStream& out, ImageFormat format) {
    // Raw samples (-noheader) and compressed files know no image format.
    if (format == ImageFormat::pgm || s_.f_compress || s_.noheader || s_.testonly) {
        writeoutputheader(out, s_);
        return;
    }
    writer_ = createimage(format, out, s_.geometry, s_.maxval);
    imageout_.emplace(*writer_, s_.geometry);
}

void StreamRun::pipeline(OutStream& out) {
    // After check(), a decompression reads through trailed_ and leaves the stream argument unused;
    // a compression has no trailed_ and reads the rows.
    runpipeline(s_, choice_ ? choice_->rows() : *body_, out, trailed_ ? &*trailed_ : nullptr);
    if (writer_) {
        // The adapter is finished and destroyed before the writer it was built on.
        imageout_->finish();
        imageout_.reset();
        writer_.reset();  // its file complete: nothing more is written
    }
}

int runstreams(RunSettings& s, InStream& in, OutStream& out, ImageFormat format, const std::string& inname) {
    StreamRun run(s, in, inname);
    run.choose();
    run.check();
    run.writeheader(out, format);
    // outbody() must follow writeheader(), which creates the adapter it returns for PNG or TIFF
    // output.
    run.pipeline(run.outbody(out));
    return run.pagesleftout();
}

}  // namespace vorken
