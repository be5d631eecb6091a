#include "frontend/commandline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
#include "formats/headers.hpp"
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
    // A band index that threads could not use, or used in part.
    if (t.index.toolong)
        std::fprintf(stderr, "vorken: the band index's bands are too long to hold on threads; not used\n");
    else if (t.index.looked && !t.index.valid)
        std::fprintf(stderr, "vorken: the band index is damaged or not this file's; not used\n");
    else if (t.index.valid && t.index.setaside > 0)
        std::fprintf(stderr,
                     "vorken: %u band index entries did not match the stream (the first for row %u): those bands "
                     "were decoded on from the band before\n",
                     t.index.setaside, t.index.unmatched * t.index.rows);
    if (s.testonly) {
        const Geometry& g = s.geometry;
        const uint64_t samplebytes = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height) *
                                     static_cast<uint64_t>(pgmbytespersample(g.bpp));
        std::fprintf(stderr, "vorken: %s %llu bytes, %llu bytes of samples, %s\n",
                     s.infilename == "-" ? "(stdin)" : s.infilename.c_str(),
                     static_cast<unsigned long long>(t.inbytes), static_cast<unsigned long long>(samplebytes),
                     t.checked ? "checksum matches" : "decodes; no check trailer");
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

// What a run writes, for the lines that say why an output is refused.
const char* outputkind(const Settings& s) {
    if (!s.f_compress) return "an image";
    return s.decoronly ? "decorrelated rows" : "compressed data";
}

// What an existing regular file (links followed) is, by its first bytes:
// an image ("PGM image", "PNG image", "TIFF image"), a compressed file
// ("compressed file": "CDF" and the format version), or anything else
// (null). A file that cannot be read is anything else.
struct Held {
    bool image = false;
    const char* kind = nullptr;
};

Held whatfileholds(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    unsigned char b[8] = {};
    const ssize_t n = pread(fd, b, sizeof b, 0);
    close(fd);
    auto begins = [&](const char* magic, std::size_t size) {
        return n >= static_cast<ssize_t>(size) && std::memcmp(b, magic, size) == 0;
    };
    if (n >= 3 && b[0] == 'P' && (b[1] == '5' || b[1] == '2') && (std::isspace(b[2]) || b[2] == '#'))
        return {true, "PGM image"};
    if (begins("\x89PNG\r\n\x1a\n", 8)) return {true, "PNG image"};
    if (begins("II*\0", 4) || begins("MM\0*", 4)) return {true, "TIFF image"};
    if (n >= 4 && b[0] == 'C' && b[1] == 'D' && b[2] == 'F' && b[3] == FILEFORMATVERSION)
        return {false, "compressed file"};
    return {};
}

// Unless -f is given, refuses (with the open failure, after a line that
// says why) what is almost always a slip: compressed data over an image, an
// image over a compressed file, binary data onto a terminal. Writing over a
// file of the same kind is what the command is for, and stays.
void refuseslips(const Settings& s, bool standardoutput) {
    if (s.force) return;
    if (standardoutput) {
        if (isatty(fileno(stdout)) != 1) return;
        std::fprintf(stderr, "\nvorken: not writing %s to a terminal (-f writes it)", outputkind(s));
        errorexit("error openning outfile", EXIT_OPEN);
    }
    const Held held = whatfileholds(s.outfilename);
    if (held.kind == nullptr || held.image != (s.f_compress != 0)) return;
    std::fprintf(stderr, "\nvorken: not replacing the %s %s with %s (-f replaces it)", held.kind,
                 s.outfilename.c_str(), outputkind(s));
    errorexit("error openning outfile", EXIT_OPEN);
}

// Images of a multi-image input after the one compressed. A pipe on
// standard input is looked at only once its next bytes are there or it has
// ended, and for a fifth of a second at most: a run never waits long for a
// writer that keeps the pipe open, nor reads on from a terminal.
ImagesAhead imagesleft(const Settings& s, InStream& rest) {
    if (!rest.peeksanywhere()) {
        if (s.infilename != "-") return {};
        pollfd ready{fileno(stdin), POLLIN, 0};
        if (isatty(ready.fd) == 1 || poll(&ready, 1, 200) != 1) return {};
    }
    return imagesahead(rest, 100000);
}

// Said as a TIFF's pages left out are.
void printimagesleft(const Settings& s, const ImagesAhead& left) {
    if (left.count == 0) return;
    const char* name = s.infilename == "-" ? "(stdin)" : s.infilename.c_str();
    if (left.atleast)
        std::fprintf(stderr, "vorken: %s holds more than one image: the first is compressed, at least %d left out\n",
                     name, left.count);
    else
        std::fprintf(stderr, "vorken: %s holds %d images: the first is compressed, %d left out\n", name,
                     left.count + 1, left.count);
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
    "         -f         -- replace an image with compressed data or a compressed file\n"
    "                       with an image; write binary data to a terminal\n"
    "       compression switches:\n"
    "         -auto      -- choose pred and evol for the image from its first rows\n"
    "         -check     -- append a trailer: maxval and a checksum of the samples\n"
    "                       (with d and t: require that trailer)\n"
    "         -index     -- append a band index: d -threads then decodes bands at once\n"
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
    if (isatty(STDERR_FILENO) == 1)
        progress.emplace(s.testonly ? "testing" : s.f_compress ? "compressing" : "decompressing", s.echo != 0);
    RunHooks hooks;
    if (s.echo) hooks.beforecheck = [&](const RunSettings&) { echoparams(s, console); };
    hooks.beforeoutput = [&](const RunSettings&, bool standardoutput) { refuseslips(s, standardoutput); };
    ImagesAhead left;
    hooks.afterimage = [&](InStream& rest) { left = imagesleft(s, rest); };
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
    std::fflush(console);
    printimagesleft(s, left);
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
