// The command line on real files: the fuzz input becomes an input file, an
// output target of some kind and a few switches, in a folder of its own, and
// the whole program runs in process. Its exit status, its two output streams
// and what it left in the folder are checked against the same run between
// memory streams.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "formats/bandindex.hpp"
#include "formats/headers.hpp"
#include "formats/imagefiles.hpp"
#include "formats/streams.hpp"
#include "formats/trailer.hpp"
#include "common/errors.hpp"
#include "frontend/commandline.hpp"
#include "library/run.hpp"
#include "frontend/settings.hpp"
#include "harness.hpp"
#include "harnessutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;

namespace vorkenfuzz {

using namespace detail;

namespace {

// A folder for this process, emptied before each input and removed at exit.
const fs::path& folder() {
    static const fs::path dir = [] {
        std::string name = (fs::temp_directory_path() / "vorkenfuzz-files-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) std::abort();
        std::atexit([] { std::error_code e; fs::remove_all(folder(), e); });
        return fs::path(name);
    }();
    return dir;
}

std::vector<uint8_t> contents(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, std::span<const uint8_t> bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the program printed, caught by standing in for stdout and stderr.
struct Printed {
    int status = 0;
    std::string out, err;
};

// What stands for standard input and output during a run: the process's
// own streams, the file or pipe the scene made, or, for output, a memory
// stream caught as standard output.
struct Standard {
    std::FILE* in = nullptr;   // null: the process's own
    std::FILE* out = nullptr;  // null: caught in memory
};

Printed runprogram(std::vector<std::string> args, Standard standard = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* errtext = nullptr;
    std::size_t errsize = 0;
    // Standard output is a file: the program sets its buffer, which a memory
    // stream does not take.
    std::FILE* out = standard.out != nullptr ? standard.out : std::tmpfile();
    std::FILE* err = open_memstream(&errtext, &errsize);
    if (out == nullptr || err == nullptr) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* const realin = stdin;
    std::FILE* const realout = stdout;
    std::FILE* const realerr = stderr;
    Printed p;
    {
        struct Restore {
            std::FILE *i, *o, *e;
            ~Restore() {
                stdin = i;
                stdout = o;
                stderr = e;
            }
        } restore{realin, realout, realerr};
        if (standard.in != nullptr) stdin = standard.in;
        stdout = out;
        stderr = err;
        p.status = vorken::runcommandline(argv.data());
    }
    if (standard.in != nullptr) std::fclose(standard.in);
    if (standard.out == nullptr) {
        std::rewind(out);
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, out)) > 0;) p.out.append(block, n);
    }
    std::fclose(out);
    std::fclose(err);
    p.err.assign(errtext, errsize);
    std::free(errtext);
    return p;
}

// The input the program reads, between memory streams: a file's bytes, or
// a pipe's.
struct Input {
    Input(std::span<const uint8_t> bytes, bool throughpipe)
        : file(bytes), pipe(bytes), stream(throughpipe ? static_cast<vorken::InStream&>(pipe) : file) {}
    vorken::MemoryInStream file;
    PipeInStream pipe;
    vorken::InStream& stream;
};

// What the output argument names.
enum class Target {
    fresh,          // a new file
    existing,       // a file that is there already
    hardlink,       // another name of the input
    symlink,        // a symbolic link to the input
    input,          // the input's own name
    dotted,         // the input by a longer path: sub/../in
    directory,      // a folder
    missingfolder,  // a file in a folder that does not exist
    devnull,        // a device that takes everything
    linktoother,    // a symbolic link to another existing file
    full,           // a device on which every write fails
    standard,       // "-": standard output, caught in memory
    standardinput,  // "-", with standard output appending to the input file
    linkloop,       // a symbolic link to itself
    count
};

// What the input argument names.
enum class Source {
    file,
    symlink,  // a symbolic link to the file
    missing,
    directory,
    devnull,
    standardfile,  // "-": standard input is the file
    standardpipe,  // "-": standard input is a pipe that holds the file's bytes
    count
};

// True when the end of a compressed file that can be looked at fails the
// run before anything is decoded: a valid trailer of another depth than the
// header's, or no valid trailer where one is required (before a band index
// that ends the file, if any).
bool trailerfailsfirst(std::span<const uint8_t> cdf, int bpp, bool required) {
    // A band index at the end is set apart first.
    if (cdf.size() >= vorken::CDFHEADERSIZE)
        cdf = cdf.first(cdf.size() - static_cast<std::size_t>(vorken::indexat(cdf.subspan(vorken::CDFHEADERSIZE))));
    if (cdf.size() < vorken::CDFHEADERSIZE + vorken::TRAILERSIZE) return required;
    const auto t = vorken::parsetrailer(cdf.data() + cdf.size() - vorken::TRAILERSIZE);
    if (!t) return required;
    return static_cast<int>(std::bit_width(static_cast<unsigned>(t->maxval))) != bpp;
}

const char* const keepme = "keep me: this file was here before the run\n";

// The folder laid out for one run: the input "in" always, a file "keep", a
// folder "sub", and what the kinds call for.
struct Scene {
    fs::path in, keep, out;
    std::string inarg;
    bool sameasinput = false;  // the output names the input file
    std::set<fs::path> entries;
    Standard standard;
};

std::FILE* pipeholding(std::span<const uint8_t> bytes) {
    // All of the input is written before the run, and the writing end
    // closed: the pipe is made large enough to hold it (grown inputs are
    // a few hundred KB).
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    if (bytes.size() > 65536 && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(bytes.size())) < 0) std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    std::FILE* f = fdopen(fds[0], "rb");
    if (f == nullptr) std::abort();
    return f;
}

Scene lay(Target target, Source source, std::span<const uint8_t> bytes) {
    const fs::path& dir = folder();
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
    Scene c{dir / "in", dir / "keep", dir / "out", (dir / "in").string(), false, {}, {}};
    put(c.in, bytes);
    put(c.keep, {reinterpret_cast<const uint8_t*>(keepme), std::char_traits<char>::length(keepme)});
    fs::create_directory(dir / "sub");
    switch (source) {
        case Source::file: break;
        case Source::symlink: fs::create_symlink("in", dir / "inlink"); c.inarg = (dir / "inlink").string(); break;
        case Source::missing: c.inarg = (dir / "nothere").string(); break;
        case Source::directory: c.inarg = (dir / "sub").string(); break;
        case Source::devnull: c.inarg = "/dev/null"; break;
        case Source::standardfile: c.inarg = "-"; c.standard.in = std::fopen(c.in.c_str(), "rb"); break;
        case Source::standardpipe: c.inarg = "-"; c.standard.in = pipeholding(bytes); break;
        case Source::count: break;
    }
    switch (target) {
        case Target::fresh: break;
        case Target::existing: fs::copy_file(c.keep, c.out); break;
        case Target::hardlink: fs::create_hard_link(c.in, c.out); c.sameasinput = true; break;
        case Target::symlink: fs::create_symlink("in", c.out); c.sameasinput = true; break;
        case Target::input: c.out = c.in; c.sameasinput = true; break;
        case Target::dotted: c.out = dir / "sub" / ".." / "in"; c.sameasinput = true; break;
        case Target::directory: fs::create_directory(c.out); break;
        case Target::missingfolder: c.out = dir / "missing" / "out"; break;
        case Target::devnull: c.out = "/dev/null"; break;
        case Target::linktoother: fs::create_symlink("keep", c.out); break;
        case Target::full: c.out = "/dev/full"; break;
        case Target::standard: c.out = "-"; break;
        case Target::standardinput:
            c.out = "-";
            c.standard.out = std::fopen(c.in.c_str(), "ab");
            c.sameasinput = true;
            break;
        case Target::linkloop: fs::create_symlink("out", c.out); break;
        case Target::count: break;
    }
    // The input argument names the file "in" only for these kinds; the
    // others leave "in" aside, so an output naming it is another file.
    c.sameasinput &= source == Source::file || source == Source::symlink || source == Source::standardfile;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) c.entries.insert(e.path().filename());
    return c;
}

std::set<fs::path> entries() {
    std::set<fs::path> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder())) names.insert(e.path().filename());
    return names;
}

// What a run left in the folder that a test can compare.
struct Left {
    std::set<fs::path> entries;
    std::vector<uint8_t> in, keep, out;
    bool operator==(const Left&) const = default;
};

Left left(const Scene& c) {
    std::error_code e;  // a link to itself has no status
    const bool regular = fs::is_regular_file(c.out, e) && c.out != c.in && c.out != c.keep;
    return {entries(), contents(c.in), contents(c.keep), regular ? contents(c.out) : std::vector<uint8_t>{}};
}

// The input made larger: a PGM image's complete rows repeated to over
// 300 KB of samples (at most 30000 rows), or, for a compressed file, the
// image it restores grown so and compressed with its parameters. Empty
// where the input has no such image.
std::vector<uint8_t> grow(std::span<const uint8_t> bytes, bool compress) {
    std::vector<uint8_t> pgm(bytes.begin(), bytes.end());
    Settings codec;
    if (!compress) {
        Settings d;
        d.f_compress = 0;
        const Outcome o = run(d, bytes);
        if (!o.ok) return {};
        pgm = o.output;
        codec = o.settings;
    }
    vorken::MemoryInStream in(pgm);
    Settings h;
    try {
        vorken::readpgmheader(in, h.geometry);
    } catch (const vorken::Error&) {
        return {};
    }
    std::vector<uint8_t> rest(pgm.size());
    rest.resize(in.read(rest.data(), rest.size()));
    const std::size_t rowbytes = std::size_t(h.geometry.width) * (h.geometry.bpp > 8 ? 2 : 1);
    const std::size_t rows = std::min<std::size_t>(rest.size() / rowbytes, h.geometry.height);
    if (rows == 0) return {};
    const std::size_t height = std::min<std::size_t>(vorken::MAXdimension, (300000 + rowbytes - 1) / rowbytes + 1);
    const std::string header = pgmheader(h.geometry.width, static_cast<int>(height), h.geometry.bpp);
    std::vector<uint8_t> larger(header.begin(), header.end());
    for (std::size_t r = 0; r < height; ++r)
        larger.insert(larger.end(), rest.begin() + long((r % rows) * rowbytes), rest.begin() + long((r % rows + 1) * rowbytes));
    if (compress) return larger;
    const Outcome c = run(compressing(codec.params), larger);
    return c.ok ? c.output : std::vector<uint8_t>{};
}

// Why the program refuses, without -f, to put compressed data over an image
// (PGM, PNG, TIFF) or an image over a compressed file (their first bytes
// tell), or "" when it writes.
std::string sliprefusal(const fs::path& out, bool compress, bool decoronly) {
    std::error_code e;
    if (!fs::is_regular_file(out, e)) return "";
    const std::vector<uint8_t> all = contents(out);
    const std::string head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 4)));
    const std::string eight(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 8)));
    const char* kind = nullptr;
    if (head.size() >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '2') &&
        std::strchr(" \t\n\v\f\r#", head[2]) != nullptr && head[2] != '\0')
        kind = "PGM image";
    else if (eight == std::string("\x89PNG\r\n\x1a\n", 8))
        kind = "PNG image";
    else if (head == std::string("II*\0", 4) || head == std::string("MM\0*", 4))
        kind = "TIFF image";
    const bool cdf = head == std::string("CDF\x03", 4);
    if (compress ? kind == nullptr : !cdf) return "";
    return "not replacing the " + std::string(compress ? kind : "compressed file") + " " + out.string() + " with " +
           (!compress ? "an image" : decoronly ? "decorrelated rows" : "compressed data") + " (-f replaces it)";
}

// The images of a P5 file of several after the first, counted as netpbm
// reads them: "P5", three numbers among white space and comments, one byte
// (or a comment to its line's end), the samples. An image whose header is
// whole counts even when its samples are cut short; counting stops there.
int imagesafter(std::span<const uint8_t> rest) {
    int count = 0;
    for (std::size_t at = 0; at < rest.size();) {
        std::size_t p = at;
        auto next = [&]() -> int { return p < rest.size() ? rest[p++] : -1; };
        if (next() != 'P' || next() != '5') break;
        int c = next();
        long long v[3] = {};
        bool ok = true;
        for (long long& value : v) {
            for (;;) {
                if (c == '#') {
                    while (c >= 0 && c != '\n' && c != '\r') c = next();
                } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
                    c = next();
                } else {
                    break;
                }
            }
            bool negative = false;
            if (c == '+' || c == '-') {
                negative = c == '-';
                c = next();
            }
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            for (; c >= '0' && c <= '9'; c = next()) value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
            if (negative) value = -value;
        }
        if (!ok || v[0] < 1 || v[1] < 1 || v[2] < 1 || v[2] > 65535) break;
        ++count;
        if (c < 0) break;
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = next();
            if (c < 0) break;
        }
        const unsigned long long samples = static_cast<unsigned long long>(v[0]) * static_cast<unsigned long long>(v[1]) *
                                           (v[2] > 255 ? 2u : 1u);
        if (samples >= rest.size() - p) break;
        at = p + samples;
    }
    return count;
}

}  // namespace

std::string checkfiles(std::span<const uint8_t> data) {
    if (data.size() < 4) return "";
    // A choice byte of 255 names no mode: the usage text; 254 and 253 ask
    // for the help text and the version.
    const bool usage = data[2] >= 253;
    const char* const first = data[2] == 255 ? "x" : data[2] == 254 ? "--help" : "--version";
    const bool compress = data[0] & 1;
    const auto target = static_cast<Target>(((data[0] >> 1) & 15) % static_cast<int>(Target::count));
    const auto source = static_cast<Source>((data[0] >> 5) % static_cast<int>(Source::count));
    const uint8_t switches = data[1], choice = data[2], value = data[3];
    // Switch codes 13 to 15 grow the input, so that its output outlasts the
    // output buffer (and writes fail during the run on the full device).
    const bool grown = (switches >> 4) >= 13;
    const std::vector<uint8_t> larger = grown ? grow(data.subspan(4), compress) : std::vector<uint8_t>{};
    const std::span<const uint8_t> bytes = grown && !larger.empty() ? std::span<const uint8_t>(larger) : data.subspan(4);

    const Scene scene = lay(target, source, bytes);
    const bool standardin = source == Source::standardfile || source == Source::standardpipe;
    const bool standardout = target == Target::standard || target == Target::standardinput;
    const std::vector<uint8_t> keepbytes = contents(scene.keep);
    const Left laid = left(scene);

    std::vector<std::string> args{"vorken", usage ? first : compress ? "c" : "d", scene.inarg, scene.out.string()};
    if (switches & 1) args.push_back("-echo");
    if (switches & 2) args.push_back("-noheader");
    if (switches & 4) args.push_back("-generic8bpp");
    if (switches & 8) args.push_back("-decoronly");
    switch (switches >> 4) {
        case 1: args.insert(args.end(), {"-pred", std::to_string(value % 11 - 1)}); break;
        case 2: args.insert(args.end(), {"-evol", std::to_string(value % 7)}); break;
        case 3: args.insert(args.end(), {"-trigger", std::to_string(value * 5)}); break;
        case 4: args.insert(args.end(), {"-maxclen", std::to_string(value % 33)}); break;
        case 5:
            args.insert(args.end(), {"-wm", std::to_string(value % 17), std::to_string(choice % 17),
                                     std::to_string(1 << (choice >> 3))});
            break;
        default: break;
    }
    // Codes 6 to 12 add -threads, -auto and -v, as the bits of the code less
    // 5 say; 14 and 15 -threads, and 15 -v too.
    const int code = switches >> 4;
    const int extra = code >= 6 && code <= 12 ? code - 5 : code == 14 ? 1 : code == 15 ? 5 : 0;
    if (extra & 1) args.insert(args.end(), {"-threads", std::to_string(value % 6)});
    if (extra & 2) args.push_back("-auto");
    if (extra & 4) args.push_back("-v");
    // The low bit of the choice adds -check (written when compressing,
    // required when decompressing), except where the choice is -wm's.
    if (!usage && code != 5 && (choice & 1)) args.push_back("-check");

    // The same run between memory streams, with the same parsed settings.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Settings parsed;
    Outcome memory;
    bool parsefailed = false;
    try {
        vorken::parsecmdline(argv.data(), parsed);
    } catch (const vorken::Error& e) {
        parsefailed = true;
        memory.code = e.code();
        memory.message = e.message();
    }
    const std::span<const uint8_t> inbytes = source == Source::devnull ? std::span<const uint8_t>() : bytes;
    const bool pipe = source == Source::standardpipe;
    // A PNG or TIFF to compress, which its reader reads.
    vorken::MemoryInStream sniffed(inbytes);
    const bool imagein = compress && vorken::sniffformat(sniffed) != vorken::ImageFormat::pgm;
    const std::string inname = standardin ? "(stdin)" : scene.inarg;
    if (!parsefailed) memory = run(parsed, Input(inbytes, pipe).stream, inname);
    // On any number of threads, the bytes of one.
    if (!parsefailed && parsed.threads != 1) {
        Settings one = parsed;
        one.threads = 1;
        if (std::string problem = samebytes(memory, run(one, Input(inbytes, pipe).stream), parsed.threads);
            !problem.empty())
            return problem;
    }

    const Printed p = runprogram(args, scene.standard);
    const std::string E = "\nVORKEN Error: ";
    if (usage) {
        // The text goes to standard output, which may be the input file: the
        // usage text for a missing mode, else the help text (the usage
        // text's lines and more) or the version.
        const Left now = left(scene);
        Left due = laid;
        std::string text = p.out;
        if (target == Target::standardinput) {
            if (now.in.size() < bytes.size() || !std::equal(bytes.begin(), bytes.end(), now.in.begin()) || !p.out.empty())
                return "the input file changed";
            text.assign(now.in.begin() + static_cast<std::ptrdiff_t>(bytes.size()), now.in.end());
            due.in = now.in;
        }
        const std::string help = vorken::usagetext + 1;
        const bool fits = data[2] == 255 ? p.status == vorken::EXIT_USAGE && text == "\n" + std::string(vorken::usagetext)
                          : data[2] == 254
                              ? p.status == 0 && text.size() > help.size() && text.compare(0, help.size(), help) == 0 &&
                                    text.back() == '\n'
                              : p.status == 0 && text == std::string("vorken ") + vorken::version + "\nimage files: " +
                                                                vorken::builtformats() + "\n";
        if (!fits || !p.err.empty())
            return std::string(first) + " gave " + std::to_string(p.status) + " \"" + p.err + "\" and \"" + text + "\"";
        return now == due ? "" : "the text changed the folder";
    }

    // The status and message the run must end with. The input opens unless
    // it is missing or a folder; a run that fails on the input's header or
    // the parameters ends before the output is looked at.
    const bool opensinput = source != Source::missing && source != Source::directory;
    // Standard output appending to the input file writes there, where the
    // input is another file.
    const bool intoinput = target == Target::standardinput && !scene.sameasinput;
    // A PNG or TIFF reader may fail on the samples (code 4) while it opens
    // the file, before it has given the image's geometry: then no header
    // was read either.
    const bool headerread = opensinput && !parsefailed &&
                            (memory.ok || (memory.code != vorken::EXIT_HEADER &&
                                           !(imagein && memory.settings.geometry.width == 0)));
    int want = 0;
    std::string message, detail;
    bool outputopened = false;
    if (parsefailed || (opensinput && !memory.ok && (memory.code == vorken::EXIT_PARAMS || !headerread))) {
        want = memory.code;
        message = memory.message;
        detail = memory.detail;
    } else if (!opensinput) {
        want = vorken::EXIT_OPEN;
        message = "error openning infile";
    } else if (!compress && !pipe && trailerfailsfirst(bytes, memory.settings.geometry.bpp, parsed.check != 0)) {
        // A file's trailer is looked at before the output is opened.
        want = vorken::EXIT_CODING;
        message = "error decompressing image";
    } else if (scene.sameasinput || target == Target::directory || target == Target::missingfolder ||
               target == Target::linkloop) {
        // The output would overwrite the input before it is read; a folder, a
        // missing folder or a link that leads nowhere takes no file.
        want = vorken::EXIT_OPEN;
        message = "error openning outfile";
    } else if (const std::string why = sliprefusal(scene.out, compress, parsed.decoronly); !why.empty()) {
        want = vorken::EXIT_OPEN;
        message = "error openning outfile";
        detail = why;
    } else if (target == Target::full && !parsed.noheader) {
        // The header is pushed out at once, and fails.
        outputopened = true;
        want = vorken::EXIT_HEADER;
        message = compress ? "error writting CDF header" : "error writting PGMP5 header";
    } else {
        outputopened = true;
        want = memory.ok ? 0 : memory.code;
        message = memory.ok ? "" : memory.message;
        detail = memory.ok ? "" : memory.detail;
        if (memory.ok && target == Target::full && !memory.output.empty()) {
            // Everything fits the output's buffer, and the closing flush fails.
            want = vorken::EXIT_CODING;
            message = !compress ? "error writting pixels to outfile"
                      : parsed.decoronly ? "error writting decorelated pixels to outfile"
                                         : "error writting compressed pixels to outfile";
        }
    }

    // Standard output: nothing without -echo; with it, the banner, the
    // listing once the input header is read, and the closing line. With the
    // output on standard output, these go to standard error, before the
    // error message or the -v line.
    std::string listing;
    if (!parsefailed && parsed.echo) {
        listing = "\nVORKEN research ver. 04\nBEmachine() = 0";
        if (headerread) {
            char* text = nullptr;
            std::size_t size = 0;
            std::FILE* f = open_memstream(&text, &size);
            vorken::echoparams(memory.settings, f);
            std::fclose(f);
            listing.append(text, size);
            std::free(text);
        }
        if (want == 0) listing += "\n\nFinished!\n";
    }
    std::string err = want == 0 ? "" : (detail.empty() ? "" : "\nvorken: " + detail) + E + message;
    // A TIFF's pages after the first are counted, after the run.
    if (want == 0 && memory.pagesleftout > 0)
        err = "vorken: " + inname + " holds " + std::to_string(memory.pagesleftout + 1) +
              " pages: the first is compressed, " + std::to_string(memory.pagesleftout) + " left out\n";
    // A compression of the first of several PGM images says how many more
    // there were; from a pipe, only that another begins.
    if (want == 0 && compress && !imagein) {
        Input in(bytes, pipe);
        Settings h;
        vorken::readpgmheader(in.stream, h.geometry);
        std::vector<uint8_t> scrap(bytes.size());
        const std::size_t headerbytes = bytes.size() - in.stream.read(scrap.data(), scrap.size());
        const std::size_t end = headerbytes + std::size_t(h.geometry.width) * h.geometry.height * (h.geometry.bpp > 8 ? 2 : 1);
        const std::span<const uint8_t> rest = bytes.subspan(std::min(end, bytes.size()));
        const bool another = rest.size() >= 3 && rest[0] == 'P' && rest[1] == '5' &&
                             std::strchr(" \t\n\v\f\r#", rest[2]) != nullptr && rest[2] != '\0';
        const int more = !standardin || source == Source::standardfile ? imagesafter(rest) : another ? 1 : 0;
        if (more > 0 && pipe)
            err = "vorken: (stdin) holds more than one image: the first is compressed, at least 1 left out\n";
        else if (more > 0)
            err = "vorken: " + inname + " holds " + std::to_string(more + 1) + " images: the first is compressed, " +
                  std::to_string(more) + " left out\n";
    }
    bool readcounted = true;  // the -v line's input bytes are known
    if (want == 0 && parsed.verbose) {
        // The -v line: the bytes read and written, their ratio, the bits per
        // sample of the compressed bytes, and a speed.
        const vorken::Geometry& g = memory.settings.geometry;
        const uint64_t samples = uint64_t(g.width) * uint64_t(g.height);
        uint64_t headerbytes = 0;
        if (compress && !imagein) {
            Input in(bytes, pipe);
            Settings h;
            vorken::readpgmheader(in.stream, h.geometry);
            std::vector<uint8_t> rest(bytes.size());
            headerbytes = bytes.size() - in.stream.read(rest.data(), rest.size());
        }
        // An image file counts its size; through a pipe, what its reader read.
        readcounted = !(imagein && pipe);
        const uint64_t read =
            imagein ? bytes.size() : compress ? headerbytes + samples * (g.bpp > 8 ? 2 : 1) : inbytes.size();
        const uint64_t written = memory.output.size();
        const uint64_t image = compress ? read : written, coded = compress ? written : read;
        char line[512];
        std::snprintf(line, sizeof line, "vorken: %s %llu bytes, %s %llu bytes, ratio %.3f, %.3f bits/sample, ",
                      standardin ? "(stdin)" : scene.inarg.c_str(), static_cast<unsigned long long>(read),
                      standardout ? "(stdout)" : scene.out.c_str(), static_cast<unsigned long long>(written),
                      coded > 0 ? double(image) / double(coded) : 0.0,
                      samples > 0 ? double(coded) * 8 / double(samples) : 0.0);
        err += readcounted ? std::string(line) : "vorken: (stdin) ";
    }
    const std::string& console = standardout ? p.err : p.out;
    const std::string& other = standardout ? p.out : p.err;
    if (p.status != want || console.compare(0, listing.size(), listing) != 0 ||
        (standardout ? p.err.substr(std::min(listing.size(), p.err.size())) : p.err).compare(0, err.size(), err) != 0)
        return "the program ended with " + std::to_string(p.status) + " \"" + p.err + "\" and \"" + p.out +
               "\" where " + std::to_string(want) + " \"" + listing + "\" and \"" + err + "\" were due";
    const std::string tail = (standardout ? p.err.substr(listing.size()) : p.err).substr(err.size());
    if (want == 0 && parsed.verbose) {
        static const std::regex speed("[0-9]+\\.[0-9] MP/s\n");
        static const std::regex uncounted("[0-9]+ bytes, .* bits/sample, [0-9]+\\.[0-9] MP/s\n");
        if (!std::regex_match(tail, readcounted ? speed : uncounted)) return "the -v line ends \"" + tail + "\"";
    } else if (!tail.empty()) {
        return "standard error ends \"" + tail + "\"";
    }
    if (!standardout && p.out != listing) return "standard output was \"" + p.out + "\" where \"" + listing + "\" was due";
    // The output on standard output: the run's bytes, all of them when it
    // succeeds, those before the failure when it fails.
    if (target == Target::standard) {
        const std::vector<uint8_t> due = outputopened ? memory.output : std::vector<uint8_t>{};
        if (other != std::string(due.begin(), due.end()))
            return "standard output held " + std::to_string(other.size()) + " bytes, not the " +
                   std::to_string(due.size()) + " the run wrote";
    }

    // The input is never changed, and the folder holds what it held, and
    // the output where it was made.
    const Left after = left(scene);
    // The input never changes, unless standard output appends to it as
    // another file: then it holds what the run wrote after it.
    std::vector<uint8_t> inputdue(bytes.begin(), bytes.end());
    if (intoinput && outputopened) inputdue.insert(inputdue.end(), memory.output.begin(), memory.output.end());
    // An output naming the file "in" where the input came another way (a
    // pipe) replaces it when the run succeeds; a hard link to it is a name
    // of its own, which the output takes.
    const bool namesinput = !scene.sameasinput && (target == Target::symlink || target == Target::input ||
                                                   target == Target::dotted);
    if (namesinput && want == 0) inputdue = memory.output;
    if (after.in != inputdue) return "the input file changed";
    // A run that succeeds adds the new file it names; a run that fails
    // leaves no new file, partly written or temporary, and leaves an
    // existing target as it was.
    std::set<fs::path> due = scene.entries;
    if (want == 0 && target == Target::fresh) due.insert("out");
    if (after.entries != due)
        return "the folder holds " + std::to_string(after.entries.size()) + " entries, not " + std::to_string(due.size());
    if (fs::exists(folder() / "sub" / "out") || fs::exists(folder() / "missing")) return "an output appeared elsewhere";
    const bool regular = target == Target::fresh || target == Target::existing || target == Target::linktoother ||
                         (target == Target::hardlink && !scene.sameasinput);
    const std::vector<uint8_t>& written = target == Target::linktoother ? after.keep : after.out;
    if (want != 0) {
        if (target == Target::existing && after.out != keepbytes) return "a failed run changed the target";
    } else if (regular && written != memory.output) {
        return "the output file differs from the run in memory";
    }
    if (!(want == 0 && target == Target::linktoother) && after.keep != keepbytes)
        return "the run changed a file it was not given";

    // The library's file functions do what the program does, where the
    // switches are ones they take (they know no standard streams and no
    // -auto): the same failure, the same files.
    if (!parsefailed && !(switches & 0x0F) && !standardin && !standardout && !(extra & 2)) {
        const Scene again = lay(target, source, bytes);
        const vorken::Params params = parsed.params;
        vorken::Options options;
        options.check = parsed.check != 0;
        Outcome lib;
        try {
            if (compress) vorken::compressfile(again.inarg, again.out.string(), params, options);
            else vorken::decompressfile(again.inarg, again.out.string(), options);
            lib.ok = true;
        } catch (const vorken::Error& e) {
            lib.code = e.code();
            lib.message = e.message();
        }
        if (lib.ok != (want == 0) || (!lib.ok && (lib.code != want || lib.message != message)))
            return "the library's file function gave " + describe(lib) + ", the program " + std::to_string(want);
        if (!(left(again) == after)) return "the library's file function left another folder than the program";
    }

    // What succeeded comes back: a compressed file restores the samples, and
    // a restored image codes back to the bits it came from.
    if (want != 0 || parsed.noheader || parsed.decoronly) return "";
    if (compress) {
        std::vector<uint8_t> back;
        try {
            back = vorken::decompresspgm(memory.output);
        } catch (const vorken::Error& e) {
            return std::string("the compressed file does not decompress: ") + e.message();
        }
        const Settings& s = memory.settings;
        // A trailer brings the source's maxval back.
        const std::string header =
            pgmheader(s.geometry.width, s.geometry.height, s.geometry.bpp, parsed.check ? s.maxval : 0);
        const std::size_t need = std::size_t(s.geometry.width) * s.geometry.height * (s.geometry.bpp > 8 ? 2 : 1);
        if (back.size() != header.size() + need || !startswith(back, header)) return "the restored image has another size";
        // The samples follow the input's header, whatever its form, or come
        // from an image file's reader.
        std::vector<uint8_t> samples(need);
        if (imagein) {
            vorken::MemoryInStream file(bytes);
            const auto reader = vorken::openimage(vorken::sniffformat(file), file, "input");
            vorken::ImageInStream rows(*reader);
            if (rows.read(samples.data(), need) != need) return "the image's rows cannot be read again";
        } else {
            Input rest(bytes, pipe);
            Settings h;
            vorken::readpgmheader(rest.stream, h.geometry);
            if (rest.stream.read(samples.data(), need) != need) return "the samples do not come back";
        }
        if (!std::equal(samples.begin(), samples.end(), back.begin() + static_cast<std::ptrdiff_t>(header.size())))
            return "the samples do not come back";
        return "";
    }
    if (memory.settings.geometry.width == 0 || memory.settings.geometry.height == 0) return "";
    const Outcome again = run(compressing(memory.settings.params), memory.output);
    if (!again.ok) return "the restored image does not compress: " + describe(again);
    return codesback(bytes, again.output);
}

}  // namespace vorkenfuzz
