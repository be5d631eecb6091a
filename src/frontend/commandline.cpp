#include "frontend/commandline.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/limits.hpp"
#include "common/platform.hpp"
#include "formats/imagefiles.hpp"
#include "frontend/progress.hpp"
#include "frontend/settings.hpp"
#include "frontend/signals.hpp"
#include "library/files.hpp"

namespace vorken {

namespace {

using Clock = std::chrono::steady_clock;

// The -v line: both sizes, the ratio of image bytes to compressed bytes,
// compressed bits per sample and the speed. A test's line names the
// compressed file, the bytes of samples it holds and whether a trailer
// vouched for them.
void printsummary(const Settings& s, const RunTotals& t, double seconds) {
    if (s.testonly) {
        const Geometry& g = s.geometry;
        const uint64_t samplebytes = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height) *
                                     static_cast<uint64_t>(pgmbytespersample(g.bpp));
        std::fprintf(stderr, "vorken: %s %llu bytes, %llu bytes of samples, %s\n",
                     s.infilename == "-" ? "(stdin)" : s.infilename.c_str(),
                     static_cast<unsigned long long>(t.inbytes), static_cast<unsigned long long>(samplebytes),
                     t.checked ? "checksum matches" : "no check trailer, decoded without error");
        return;
    }
    const uint64_t image = s.f_compress ? t.inbytes : t.outbytes;
    const uint64_t coded = s.f_compress ? t.outbytes : t.inbytes;
    const double samples = static_cast<double>(s.geometry.width) * s.geometry.height;
    const char* in = s.infilename == "-" ? "(stdin)" : s.infilename.c_str();
    const char* out = s.outfilename == "-" ? "(stdout)" : s.outfilename.c_str();
    std::fprintf(stderr, "vorken: %s %llu bytes, %s %llu bytes, ratio %.3f, %.3f bits/sample, %.1f MP/s\n",
                 in, static_cast<unsigned long long>(t.inbytes), out,
                 static_cast<unsigned long long>(t.outbytes),
                 coded > 0 ? static_cast<double>(image) / static_cast<double>(coded) : 0.0,
                 samples > 0 ? static_cast<double>(coded) * 8 / samples : 0.0,
                 seconds > 0 ? samples / seconds / 1e6 : 0.0);
}

const char* const helpextra =
    "\n"
    "       other forms:\n"
    "         vorken --help | -h -- print this text\n"
    "         vorken --version   -- print the program's version\n"
    "       infile or outfile - : standard input or standard output\n"
    "       more switches:\n"
    "         -v         -- sizes, ratio, bits per sample and speed on standard error\n"
    "         -threads n -- threads to use: a whole number, 0: one per core, def.: 1\n"
    "       compression switches:\n"
    "         -auto      -- choose pred and evol for the image from its first rows\n"
    "         -check     -- append a trailer: maxval and a checksum of the samples\n"
    "       image files: this build reads and writes %s\n"
    "         c tells them apart by their content; d writes PNG or TIFF to an outfile\n"
    "         named .png, .tif or .tiff, PGM to any other and to -\n";

void run(char** argv) {
    if (CheckAssumptions() != 0)
        errorexit("internal error: CheckAssumptions() fail. Chceck compiler options and macros.",
                  EXIT_INTERNAL);
    const char* first = argv[0] ? argv[1] : nullptr;
    if (first && (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)) {
        std::fputs(usagetext + 1, stdout);  // without its leading empty line
        std::printf(helpextra, builtformats().c_str());
        return;
    }
    if (first && std::strcmp(first, "--version") == 0) {
        std::printf("vorken %s\nimage files: %s\n", version, builtformats().c_str());
        return;
    }
    Settings s;
    parsecmdline(argv, s);
    // With the output on standard output, everything else goes to standard error.
    std::FILE* console = s.outfilename == "-" ? stderr : stdout;
    if (s.echo) {
        std::fprintf(console, "\nVORKEN research ver. 04");
        std::fprintf(console, "\nBEmachine() = %d", BEmachine());
    }
    if (BEmachine() == 1)
        std::fprintf(console, "\nVORKEN Warning: for better speed recompile with macro BE_MACHINE defined.");
    const Clock::time_point begin = Clock::now();
    // Left uninitialised: a page of them is touched only when it is used.
    static char standardbuffers[2][RUNBUFFERBYTES];
    InterruptCleanup cleanup;
    std::optional<Progress> progress;
    if (isatty(STDERR_FILENO) == 1) progress.emplace(s.f_compress != 0, s.echo != 0);
    RunHooks hooks;
    if (s.echo) hooks.beforecheck = [&](const RunSettings&) { echoparams(s, console); };
    hooks.standardstreams = true;
    hooks.standardbuffers[0] = standardbuffers[0];
    hooks.standardbuffers[1] = standardbuffers[1];
    hooks.tempfile = &cleanup;
    hooks.progress = progress ? &*progress : nullptr;
    const RunTotals totals = runfiles(s, s.infilename, s.outfilename, hooks);
    progress.reset();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (s.echo) std::fprintf(console, "\n\nFinished!\n");
    if (totals.pagesleftout > 0) {
        std::fflush(console);
        std::fprintf(stderr, "vorken: %s holds %d pages: the first is compressed, %d left out\n",
                     s.infilename == "-" ? "(stdin)" : s.infilename.c_str(), totals.pagesleftout + 1,
                     totals.pagesleftout);
    }
    if (s.verbose) {
        std::fflush(console);
        printsummary(s, totals, seconds);
    }
}

// An error's message, after the line of its detail when it has one.
void printerror(const char* message, int code, const char* detail = "") {
    std::fflush(stdout);
    std::fflush(stderr);
    if (code > 0) {
        if (detail[0] != '\0') {
            std::fputs("\nvorken: ", stderr);
            std::fputs(detail, stderr);
        }
        std::fputs("\nVORKEN Error: ", stderr);
        std::fputs(message, stderr);
        std::fflush(stderr);
    } else {
        std::fputs("\n", stdout);
        std::fputs(message, stdout);
        std::fflush(stdout);
    }
}

// The program out of memory: the allocation failure's message and exit
// status at once, the temporary output removed. Unwinding is no help when
// not even the exception could be allocated; nothing here allocates.
void outofmemory() {
    removeinterruptedtemp();
    printerror(NOMEMORY, EXIT_CODING);
    _exit(EXIT_CODING);
}

}  // namespace

int runcommandline(char** argv) {
    std::set_new_handler(outofmemory);
    try {
        run(argv);
        std::fflush(stdout);
        return 0;
    } catch (const VorkenError& e) {
        printerror(e.message(), e.code(), e.detail());
        return e.code();
    } catch (const std::bad_alloc&) {
        printerror(NOMEMORY, EXIT_CODING);
        return EXIT_CODING;
    } catch (const std::length_error&) {  // a container asked for more than it can hold
        printerror(NOMEMORY, EXIT_CODING);
        return EXIT_CODING;
    }
}

}  // namespace vorken
