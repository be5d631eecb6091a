#include "frontend/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "formats/headers.hpp"
#include "frontend/errors.hpp"
#include "frontend/platform.hpp"
#include "pipeline/autoparams.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/threads.hpp"

namespace vorken {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Larger stdio buffers than the default: fewer system calls per image.
constexpr std::size_t filebuffer = 1 << 18;

// True when `path` names the file already open as `in` (the same file, or a
// link to it): opening it for writing would empty the input before it is
// read.
bool samefile(std::FILE* in, const std::string& path) {
    struct stat a {}, b {};
    if (fstat(fileno(in), &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void readinputheader(InStream& in, Settings& s) {
    if (s.f_compress) readpgmheader(in, s);
    else readcdfheader(in, s, s);
}

void writeoutputheader(OutStream& out, const Settings& s) {
    if (s.noheader) return;
    if (s.f_compress) writecdfheader(out, s, s);
    else writepgmheader(out, s);
}

void printlisting(const Settings& s) { echoparams(s, stdout); }

void run(char** argv) {
    if (CheckAssumptions() != 0)
        errorexit("internal error: CheckAssumptions() fail. Chceck compiler options and macros.",
                  EXIT_INTERNAL);
    Settings s;
    parsecmdline(argv, s);
    if (s.echo) {
        std::printf("\nVORKEN research ver. 04");
        std::printf("\nBEmachine() = %d", BEmachine());
    }
    if (BEmachine() == 1)
        std::printf("\nVORKEN Warning: for better speed recompile with macro BE_MACHINE defined.");
    runfiles(s, s.echo ? printlisting : nullptr);
    if (s.echo) std::printf("\n\nFinished!\n");
}

}  // namespace

void runpipeline(const Settings& s, InStream& in, OutStream& out) {
    const Geometry& g = s;
    const Params& p = s;
    if (s.f_compress) {
        if (usesgenericrows(s.bpp, s.generic8bpp)) {
            PgmRowSource<uint16_t> rows(in, g);
            compressgeneric(g, p, s.decoronly, rows, out, runthreads(s.threads));
        } else {
            PgmRowSource<uint8_t> rows(in, g);
            compress8bpp(g, p, s.decoronly, rows, out, runthreads(s.threads));
        }
    } else {
        if (usesgenericrows(s.bpp, s.generic8bpp)) {
            PgmRowSink<uint16_t> rows(out, g);
            decompressgeneric(g, p, in, rows, runthreads(s.threads));
        } else {
            PgmRowSink<uint8_t> rows(out, g);
            decompress8bpp(g, p, in, rows, runthreads(s.threads));
        }
    }
}

const char* writeerrormessage(const Settings& s) {
    if (!s.f_compress) return "error writting pixels to outfile";
    return s.decoronly ? "error writting decorelated pixels to outfile"
                       : "error writting compressed pixels to outfile";
}

void runstreams(Settings& s, InStream& in, OutStream& out) {
    readinputheader(in, s);
    AutoChoice choice(s, in);
    checkparams(s);
    writeoutputheader(out, s);
    runpipeline(s, choice.rows(), out);
}

void runfiles(Settings& s, void (*listing)(const Settings&)) {
    // stdio's own buffers are a few KB; given none, it ignores a larger size.
    // Declared before the files, so they outlive them.
    std::vector<char> inbuffer(filebuffer), outbuffer(filebuffer);
    File infile(std::fopen(s.infilename.c_str(), "rb"));
    if (!infile) errorexit("error openning infile", EXIT_OPEN);
    std::setvbuf(infile.get(), inbuffer.data(), _IOFBF, filebuffer);
    FileInStream in(infile.get());
    readinputheader(in, s);
    AutoChoice choice(s, in);  // -auto: pred and evol from the first rows, which it hands on
    if (listing) listing(s);
    checkparams(s);

    if (samefile(infile.get(), s.outfilename)) errorexit("error openning outfile", EXIT_OPEN);
    File outfile(std::fopen(s.outfilename.c_str(), "wb"));
    if (!outfile) errorexit("error openning outfile", EXIT_OPEN);
    std::setvbuf(outfile.get(), outbuffer.data(), _IOFBF, filebuffer);
    FileOutStream out(outfile.get());
    writeoutputheader(out, s);
    runpipeline(s, choice.rows(), out);

    infile.reset();
    // A full disk or an I/O error often shows only when buffered output is
    // pushed out: a run whose output did not reach the file has failed.
    const bool flushed = std::fflush(outfile.get()) == 0;
    const bool closed = std::fclose(outfile.release()) == 0;
    if (!flushed || !closed) errorexit(writeerrormessage(s), EXIT_CODING);
}

int runcommandline(char** argv) {
    try {
        run(argv);
        std::fflush(stdout);
        return 0;
    } catch (const VorkenError& e) {
        std::fflush(stdout);
        std::fflush(stderr);
        if (e.code() > 0) {
            std::fputs("\nVORKEN Error: ", stderr);
            std::fputs(e.message(), stderr);
            std::fflush(stderr);
        } else {
            std::fputs("\n", stdout);
            std::fputs(e.message(), stdout);
            std::fflush(stdout);
        }
        return e.code();
    }
}

}  // namespace vorken
