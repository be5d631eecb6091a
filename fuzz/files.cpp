// The command line on real files: the fuzz input becomes an input file, an
// output target of some kind and a few switches, in a folder of its own, and
// the whole program runs in process. Its exit status, its two output streams
// and what it left in the folder are checked against the same run between
// memory streams.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "formats/headers.hpp"
#include "formats/streams.hpp"
#include "frontend/errors.hpp"
#include "frontend/run.hpp"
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

Printed runprogram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *outtext = nullptr, *errtext = nullptr;
    std::size_t outsize = 0, errsize = 0;
    std::FILE* out = open_memstream(&outtext, &outsize);
    std::FILE* err = open_memstream(&errtext, &errsize);
    if (out == nullptr || err == nullptr) std::abort();
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* const realout = stdout;
    std::FILE* const realerr = stderr;
    Printed p;
    {
        struct Restore {
            std::FILE *o, *e;
            ~Restore() {
                stdout = o;
                stderr = e;
            }
        } restore{realout, realerr};
        stdout = out;
        stderr = err;
        p.status = vorken::runcommandline(argv.data());
    }
    std::fclose(out);
    std::fclose(err);
    p.out.assign(outtext, outsize);
    p.err.assign(errtext, errsize);
    std::free(outtext);
    std::free(errtext);
    return p;
}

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
    count
};

// What the input argument names.
enum class Source {
    file,
    symlink,  // a symbolic link to the file
    missing,
    directory,
    devnull,
    count
};

const char* const keepme = "keep me: this file was here before the run\n";

// The folder laid out for one run: the input "in" always, a file "keep", a
// folder "sub", and what the kinds call for.
struct Scene {
    fs::path in, keep, out;
    std::string inarg;
    bool sameasinput = false;  // the output names the input file
    std::set<fs::path> entries;
};

Scene lay(Target target, Source source, std::span<const uint8_t> bytes) {
    const fs::path& dir = folder();
    std::error_code ignored;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) fs::remove_all(e.path(), ignored);
    Scene c{dir / "in", dir / "keep", dir / "out", (dir / "in").string(), false, {}};
    put(c.in, bytes);
    put(c.keep, {reinterpret_cast<const uint8_t*>(keepme), std::char_traits<char>::length(keepme)});
    fs::create_directory(dir / "sub");
    switch (source) {
        case Source::file: break;
        case Source::symlink: fs::create_symlink("in", dir / "inlink"); c.inarg = (dir / "inlink").string(); break;
        case Source::missing: c.inarg = (dir / "nothere").string(); break;
        case Source::directory: c.inarg = (dir / "sub").string(); break;
        case Source::devnull: c.inarg = "/dev/null"; break;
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
        case Target::count: break;
    }
    // The input argument names the file "in" only for these two kinds; the
    // others leave "in" aside, so an output naming it is another file.
    c.sameasinput &= source == Source::file || source == Source::symlink;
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
    const bool regular = fs::is_regular_file(c.out) && c.out != c.in && c.out != c.keep;
    return {entries(), contents(c.in), contents(c.keep), regular ? contents(c.out) : std::vector<uint8_t>{}};
}

}  // namespace

std::string checkfiles(std::span<const uint8_t> data) {
    if (data.size() < 4) return "";
    // A choice byte of 255 names no mode: the usage text.
    const bool usage = data[2] == 255;
    const bool compress = data[0] & 1;
    const auto target = static_cast<Target>(((data[0] >> 1) & 15) % static_cast<int>(Target::count));
    const auto source = static_cast<Source>((data[0] >> 5) % static_cast<int>(Source::count));
    const uint8_t switches = data[1], choice = data[2], value = data[3];
    const std::span<const uint8_t> bytes = data.subspan(4);

    const Scene scene = lay(target, source, bytes);
    const std::vector<uint8_t> keepbytes = contents(scene.keep);
    const Left laid = left(scene);

    std::vector<std::string> args{"vorken", usage ? "x" : compress ? "c" : "d", scene.inarg, scene.out.string()};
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
    if (!parsefailed) memory = run(parsed, source == Source::devnull ? std::span<const uint8_t>() : bytes);

    const Printed p = runprogram(args);
    const std::string E = "\nVORKEN Error: ";
    if (usage) {
        if (p.status != vorken::EXIT_USAGE || p.out != std::string("\n") + vorken::usagetext || !p.err.empty())
            return "a command line without a mode gave " + std::to_string(p.status) + " \"" + p.err + "\"";
        return left(scene) == laid ? "" : "the usage text changed the folder";
    }

    // The status and message the run must end with. The input opens unless
    // it is missing or a folder; a run that fails on the input's header or
    // the parameters ends before the output is looked at.
    const bool opensinput = source != Source::missing && source != Source::directory;
    const bool headerread = opensinput && !parsefailed && (memory.ok || memory.code != vorken::EXIT_HEADER);
    int want = 0;
    std::string message;
    bool outputopened = false;
    if (parsefailed || (opensinput && !memory.ok && (memory.code == vorken::EXIT_PARAMS || !headerread))) {
        want = memory.code;
        message = memory.message;
    } else if (!opensinput) {
        want = vorken::EXIT_OPEN;
        message = "error openning infile";
    } else if (scene.sameasinput || target == Target::directory || target == Target::missingfolder) {
        want = vorken::EXIT_OPEN;
        message = "error openning outfile";
    } else if (target == Target::full && !parsed.noheader) {
        // The header is pushed out at once, and fails.
        outputopened = true;
        want = vorken::EXIT_HEADER;
        message = compress ? "error writting CDF header" : "error writting PGMP5 header";
    } else {
        outputopened = true;
        want = memory.ok ? 0 : memory.code;
        message = memory.ok ? "" : memory.message;
        if (memory.ok && target == Target::full && !memory.output.empty()) {
            // Everything fits the output's buffer, and the closing flush fails.
            want = vorken::EXIT_CODING;
            message = !compress ? "error writting pixels to outfile"
                      : parsed.decoronly ? "error writting decorelated pixels to outfile"
                                         : "error writting compressed pixels to outfile";
        }
    }
    // A folder names no input file and is refused as one that cannot be
    // opened; where a build opens it all the same, it reads as empty.
    const std::string emptyread = compress ? "error reading PGMP5 header" : "bad CDF header";
    if (source == Source::directory && !parsefailed && p.status == vorken::EXIT_HEADER && p.err == E + emptyread) {
        want = vorken::EXIT_HEADER;
        message = emptyread;
    }
    if (p.status != want || p.err != (want == 0 ? "" : E + message))
        return "the program ended with " + std::to_string(p.status) + " \"" + p.err + "\" where " +
               std::to_string(want) + " \"" + message + "\" was due";

    // Standard output: nothing without -echo; with it, the banner, the
    // listing once the input header is read, and the closing line.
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
    if (p.out != listing) return "standard output was \"" + p.out + "\" where \"" + listing + "\" was due";

    // The input is never changed, and the folder holds what it held, and
    // the output where it was made.
    const Left after = left(scene);
    if (after.in != std::vector<uint8_t>(bytes.begin(), bytes.end())) return "the input file changed";
    std::set<fs::path> due = scene.entries;
    if (outputopened && target == Target::fresh) due.insert("out");
    // A run that fails after opening its output may leave it, partly
    // written, or remove it.
    if (outputopened && want != 0 && target == Target::fresh && !after.entries.count("out")) due.erase("out");
    if (after.entries != due)
        return "the folder holds " + std::to_string(after.entries.size()) + " entries, not " + std::to_string(due.size());
    if (fs::exists(folder() / "sub" / "out") || fs::exists(folder() / "missing")) return "an output appeared elsewhere";

    // An existing target is left alone by a run that fails before its output
    // is opened, and replaced by the output of a run that succeeds.
    const bool regular = target == Target::fresh || target == Target::existing || target == Target::linktoother;
    const std::vector<uint8_t>& written = target == Target::linktoother ? after.keep : after.out;
    if (!outputopened) {
        if (after.keep != keepbytes) return "a failed run changed another file";
        if (target == Target::existing && after.out != keepbytes) return "a failed run changed the target";
    } else if (want == 0 && regular) {
        if (written != memory.output) return "the output file differs from the run in memory";
    }
    if (outputopened && target != Target::linktoother && after.keep != keepbytes)
        return "the run changed a file it was not given";

    // The library's file functions do what the program does, where the
    // switches are ones they take: the same failure, the same files.
    if (!parsefailed && !(switches & 0x0F)) {
        const Scene again = lay(target, source, bytes);
        const vorken::Params params = parsed;
        Outcome lib;
        try {
            if (compress) vorken::compressfile(again.inarg, again.out.string(), params);
            else vorken::decompressfile(again.inarg, again.out.string());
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
        const std::string header = pgmheader(s.width, s.height, s.bpp);
        const std::size_t need = std::size_t(s.width) * s.height * (s.bpp > 8 ? 2 : 1);
        if (back.size() != header.size() + need || !startswith(back, header)) return "the restored image has another size";
        // The samples follow the input's header, whatever its form.
        vorken::MemoryInStream rest(bytes);
        Settings h;
        vorken::readpgmheader(rest, h);
        std::vector<uint8_t> samples(need);
        if (rest.read(samples.data(), need) != need ||
            !std::equal(samples.begin(), samples.end(), back.begin() + static_cast<std::ptrdiff_t>(header.size())))
            return "the samples do not come back";
        return "";
    }
    if (memory.settings.width == 0 || memory.settings.height == 0) return "";
    const Outcome again = run(compressing(memory.settings), memory.output);
    if (!again.ok) return "the restored image does not compress: " + describe(again);
    return codesback(bytes, again.output);
}

}  // namespace vorkenfuzz
