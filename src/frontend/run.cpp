#include "frontend/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "formats/headers.hpp"
#include "common/errors.hpp"
#include "common/platform.hpp"
#include "pipeline/autoparams.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/threaded/threads.hpp"
#include "pipeline/trailed.hpp"

namespace vorken {

namespace {

// Larger stdio buffers than the default: fewer system calls per image. A
// decompression writes the most and takes the largest; a compression, whose
// threads read their rows in place and write a band's bits at a time, a
// smaller one, which touches fewer fresh pages before and while it works.
constexpr std::size_t filebuffer = 1 << 18;
constexpr std::size_t compressbuffer = 1 << 16;

const char* const outopenerror = "error openning outfile";

using Clock = std::chrono::steady_clock;

// Closes a file the run opened; standard input and output stay open.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != stdin && f != stdout) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// True when `f` and `st` are the same file (a link to it included).
bool samefile(std::FILE* f, const struct stat& st) {
    struct stat a {};
    return fstat(fileno(f), &a) == 0 && a.st_dev == st.st_dev && a.st_ino == st.st_ino;
}

// True when `path` names the file already open as `in` (the same file, or a
// link to it): writing it would destroy the input before it is read.
bool samefile(std::FILE* in, const std::string& path) {
    struct stat b {};
    return stat(path.c_str(), &b) == 0 && samefile(in, b);
}

// ---------------------------------------------------------------------------
// Removal of the temporary output when the program is interrupted.
//
// The name is written only while the three signals are blocked, so the
// handler never sees it half written; the handler removes the file and ends
// the process by the signal's default action, as if it had not been caught.

char interruptedtemp[4352];  // the temporary output's name, "" when there is none
std::atomic<bool> handlersinstalled{false};

extern "C" void removetemponsignal(int sig) {
    if (interruptedtemp[0] != '\0') unlink(interruptedtemp);
    std::signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action once the handler returns
}

constexpr int cleanupsignals[] = {SIGINT, SIGTERM, SIGHUP};

void installcleanup() {
    if (handlersinstalled.exchange(true)) return;
    for (int sig : cleanupsignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // as nohup left it
        struct sigaction sa {};
        sa.sa_handler = removetemponsignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
    }
}

// Blocks the three signals for its lifetime.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : cleanupsignals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// ---------------------------------------------------------------------------
// The output of a run.

std::string folderof(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameof(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links ends at, existing or not, so that a
// link keeps pointing at the replaced file.
std::string followlinks(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size() - 1) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        path = next[0] == '/' ? next : folderof(path) + "/" + next;
    }
    return path;
}

// A name for a temporary file beside `target`: the target's name behind a
// dot, with a suffix that differs between calls, processes and threads.
std::string tempname(const std::string& target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    uint64_t x = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                 static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(counter++) << 40) ^ attempt;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    std::string suffix = ".";
    for (int i = 0; i < 8; ++i, x /= 36) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
    std::string name = nameof(target).substr(0, 200);
    return folderof(target) + "/." + name + suffix;
}

// Where a run writes. Standard output ("-") and files that are not regular
// (devices such as /dev/null, FIFOs) are written directly. A regular file,
// or a name that does not exist yet, is written through a temporary file in
// the same folder, which replaces the target only once everything is
// written, flushed and closed (and synced, when it replaces a file); until
// then an existing target is
// left as it was, and a failed or interrupted run leaves no trace. Only an
// existing file that may be written but not replaced (its folder takes no
// new file, or a sticky folder belongs to someone else) is written in place.
class Output {
public:
    Output(const std::string& name, bool standardoutput, bool cleanuponsignal) {
        if (standardoutput) {
            file_.reset(stdout);
            return;
        }
        if (name.empty()) errorexit(outopenerror, EXIT_OPEN);
        target_ = followlinks(name);
        struct stat st {};
        const bool exists = stat(target_.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) errorexit(outopenerror, EXIT_OPEN);
        if (exists && !S_ISREG(st.st_mode)) {
            inplace(name);
            return;
        }
        replacing_ = exists;
        if (exists) {
            // A target that could not be opened for writing is not replaced
            // either (opening it without truncation changes nothing).
            const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) errorexit(outopenerror, EXIT_OPEN);
            close(fd);
            if (!replaceable(st)) {
                inplace(target_);
                return;
            }
        }
        if (cleanuponsignal) installcleanup();
        int fd = -1;
        {
            SignalsBlocked blocked;
            for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
                temp_ = tempname(target_, attempt);
                fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && errno != EEXIST) break;
            }
            if (fd < 0) {
                temp_.clear();
                if (!exists) errorexit(outopenerror, EXIT_OPEN);
            } else if (cleanuponsignal && temp_.size() < sizeof interruptedtemp) {
                std::memcpy(interruptedtemp, temp_.c_str(), temp_.size() + 1);
                registered_ = true;
            }
        }
        if (fd < 0) {  // the folder takes no new file, but the target may be written
            inplace(target_);
            return;
        }
        if (exists) {
            // The replacement keeps the target's owner where that is allowed,
            // and its permissions.
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Not permitted to give the file away: it stays the caller's.
            }
            fchmod(fd, st.st_mode & 0777);
        }
        file_.reset(fdopen(fd, "wb"));
        if (!file_) {
            close(fd);
            errorexit(outopenerror, EXIT_OPEN);
        }
    }

    ~Output() {
        if (temp_.empty()) return;
        file_.reset();
        SignalsBlocked blocked;
        unlink(temp_.c_str());
        unregister();
    }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::FILE* file() const { return file_.get(); }

    // Ends the output: flush and close, with every result checked, then the
    // temporary file renamed over the target. Fails with `failure`. When the
    // rename replaces a file, the data is synced to disk first, so that after
    // a crash the name holds the old file or the whole new one; a new name
    // risks no earlier file, and is not synced, as other compressors do not
    // (the sync costs more than a fifth of a large image's run). The folder
    // is not synced, as the rename itself need not be durable for that.
    void commit(const char* failure) {
        std::FILE* f = file_.get();
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        if (!temp_.empty() && replacing_) ok = fsync(fileno(f)) == 0 && ok;
        if (f != stdout) ok = std::fclose(file_.release()) == 0 && ok;
        if (!ok) errorexit(failure, EXIT_CODING);
        if (temp_.empty()) return;
        {
            SignalsBlocked blocked;
            if (rename(temp_.c_str(), target_.c_str()) != 0) errorexit(failure, EXIT_CODING);
            temp_.clear();
            unregister();
        }
    }

private:
    // Writes `path` directly, as a device or FIFO is written; also an
    // existing file that no replacement could take the place of.
    void inplace(const std::string& path) {
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_) errorexit(outopenerror, EXIT_OPEN);
    }

    // False when a new file could not take the place of the existing target
    // `st`: its folder takes no new file, or the folder's sticky bit lets
    // only the owners of the file and of the folder replace it.
    bool replaceable(const struct stat& st) const {
        const std::string folder = folderof(target_);
        struct stat dir {};
        if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 || stat(folder.c_str(), &dir) != 0)
            return false;
        const uid_t me = geteuid();
        return !(dir.st_mode & S_ISVTX) || me == 0 || st.st_uid == me || dir.st_uid == me;
    }

    void unregister() {
        if (registered_) interruptedtemp[0] = '\0';
        registered_ = false;
    }

    File file_;
    std::string target_;  // the file that the output replaces
    std::string temp_;    // the temporary file while it exists
    bool replacing_ = false;  // the rename replaces an existing file
    bool registered_ = false;
};

// ---------------------------------------------------------------------------
// Byte counts and the progress line.

// A line on standard error, "vorken: compressing 42%", shown only when
// standard error is a terminal and the run has lasted a second; it is
// redrawn a few times a second and wiped at the end.
class Progress {
public:
    Progress(bool enabled, bool compress, bool ownline) : enabled_(enabled), ownline_(ownline),
        verb_(compress ? "compressing" : "decompressing") {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // From now on, `total` bytes of samples pass once `done` reaches `base + total`.
    void start(uint64_t base, uint64_t total) {
        base_ = base;
        total_ = total;
        next_ = base + step;
        running_ = enabled_ && total > 0;
    }

    void update(uint64_t done) {
        if (!running_ || done < next_) return;
        next_ = done + step;
        const Clock::time_point now = Clock::now();
        if (now - begin_ < std::chrono::seconds(1) || now - shown_ < std::chrono::milliseconds(200)) return;
        shown_ = now;
        const auto percent = static_cast<int>(std::min<uint64_t>(99, (done - base_) * 100 / total_));
        std::fprintf(stderr, "%s\rvorken: %s %2d%%", visible_ || !ownline_ ? "" : "\n", verb_, percent);
        std::fflush(stderr);
        visible_ = true;
    }

    void clear() {
        if (!visible_) return;
        std::fprintf(stderr, "\r%*s\r", 26, "");
        std::fflush(stderr);
        visible_ = false;
        running_ = false;
    }

private:
    static constexpr uint64_t step = 1 << 16;  // a look at the clock per 64 KB of samples

    bool enabled_, ownline_;
    const char* verb_;
    bool running_ = false, visible_ = false;
    uint64_t base_ = 0, total_ = 0, next_ = 0;
    Clock::time_point begin_ = Clock::now(), shown_{};
};

// Streams that count the bytes passing through them and report the count
// to the progress line, when there is one.
class CountingInStream final : public InStream {
public:
    CountingInStream(InStream& in, Progress* progress) : in_(in), progress_(progress) {}
    std::size_t read(void* dst, std::size_t n) override {
        const std::size_t got = in_.read(dst, n);
        count += got;
        if (progress_) progress_->update(count);
        return got;
    }
    int getbyte() override {
        const int c = in_.getbyte();
        if (c >= 0) ++count;
        return c;
    }
    int64_t remaining() override { return in_.remaining(); }
    std::size_t peek(uint64_t offset, void* dst, std::size_t n) override { return in_.peek(offset, dst, n); }
    bool peeksanywhere() const override { return in_.peeksanywhere(); }
    uint64_t skip(uint64_t n) override {
        const uint64_t moved = in_.skip(n);
        count += moved;
        if (progress_) progress_->update(count);
        return moved;
    }
    uint64_t count = 0;

private:
    InStream& in_;
    Progress* progress_;
};

class CountingOutStream final : public OutStream {
public:
    CountingOutStream(OutStream& out, Progress* progress) : out_(out), progress_(progress) {}
    std::size_t write(const void* src, std::size_t n) override {
        const std::size_t put = out_.write(src, n);
        count += put;
        if (progress_) progress_->update(count);
        return put;
    }
    bool flush() override { return out_.flush(); }
    uint64_t count = 0;

private:
    OutStream& out_;
    Progress* progress_;
};

// ---------------------------------------------------------------------------

void readinputheader(InStream& in, Settings& s) {
    if (s.f_compress) readpgmheader(in, s, &s.maxval);
    else readcdfheader(in, s, s);
}

void writeoutputheader(OutStream& out, const Settings& s) {
    if (s.noheader || s.testonly) return;
    if (s.f_compress) writecdfheader(out, s, s);
    else writepgmheader(out, s, s.maxval);
}

// A test's output: nothing is ever written to it.
class NoOutStream final : public OutStream {
public:
    std::size_t write(const void*, std::size_t) override { return 0; }
    bool flush() override { return true; }
};

// The -v line: both sizes, the ratio of image bytes to compressed bytes,
// compressed bits per sample and the speed. A test's line names the
// compressed file, the bytes of samples it holds and whether a trailer
// vouched for them.
void printsummary(const Settings& s, const RunTotals& t, double seconds) {
    if (s.testonly) {
        const uint64_t samplebytes =
            static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height) * (s.bpp > 8 ? 2u : 1u);
        std::fprintf(stderr, "vorken: %s %llu bytes, %llu bytes of samples, %s\n",
                     s.infilename == "-" ? "(stdin)" : s.infilename.c_str(),
                     static_cast<unsigned long long>(t.inbytes), static_cast<unsigned long long>(samplebytes),
                     t.checked ? "checksum matches" : "no check trailer, decoded without error");
        return;
    }
    const uint64_t image = s.f_compress ? t.inbytes : t.outbytes;
    const uint64_t coded = s.f_compress ? t.outbytes : t.inbytes;
    const double samples = static_cast<double>(s.width) * s.height;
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
    "         -v         -- sizes, ratio, bits per sample and speed on standard error\n"
    "       compression switches:\n"
    "         -auto      -- choose pred and evol for the image from its first rows\n"
    "         -check     -- append a trailer: maxval and a checksum of the samples\n";

void run(char** argv) {
    if (CheckAssumptions() != 0)
        errorexit("internal error: CheckAssumptions() fail. Chceck compiler options and macros.",
                  EXIT_INTERNAL);
    const char* first = argv[0] ? argv[1] : nullptr;
    if (first && (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)) {
        std::fputs(usagetext + 1, stdout);  // without its leading empty line
        std::fputs(helpextra, stdout);
        return;
    }
    if (first && std::strcmp(first, "--version") == 0) {
        std::printf("vorken %s\n", version);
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
    RunHooks hooks;
    hooks.echo = s.echo ? console : nullptr;
    hooks.standardstreams = true;
    hooks.cleanuponsignal = true;
    hooks.progress = isatty(STDERR_FILENO) == 1;
    const RunTotals totals = runfiles(s, hooks);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (s.echo) std::fprintf(console, "\n\nFinished!\n");
    if (s.verbose) {
        std::fflush(console);
        printsummary(s, totals, seconds);
    }
}

void printerror(const char* message, int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (code > 0) {
        std::fputs("\nVORKEN Error: ", stderr);
        std::fputs(message, stderr);
        std::fflush(stderr);
    } else {
        std::fputs("\n", stdout);
        std::fputs(message, stdout);
        std::fflush(stdout);
    }
}

}  // namespace

namespace {

template <typename T>
void runpipelineof(const Settings& s, InStream& in, OutStream& out, TrailedInput* trailed) {
    const Geometry& g = s;
    const Params& p = s;
    const int threads = runthreads(s.threads);
    if (s.f_compress) {
        PgmRowSource<T> rows(in, g);
        const int checkmaxval = !s.check ? 0 : s.maxval != 0 ? s.maxval : static_cast<int>((1u << s.bpp) - 1);
        compresschecked<T>(g, p, s.decoronly, rows, out, threads, checkmaxval);
        return;
    }
    std::optional<TrailedInput> own;
    if (trailed == nullptr) trailed = &own.emplace(in, g);
    if (s.testonly) {
        DiscardRowSink<T> rows;
        decodechecked<T>(g, p, *trailed, rows, threads);
    } else {
        PgmRowSink<T> rows(out, g);
        decodechecked<T>(g, p, *trailed, rows, threads);
    }
}

}  // namespace

void runpipeline(const Settings& s, InStream& in, OutStream& out, TrailedInput* trailed) {
    if (usesgenericrows(s.bpp, s.generic8bpp)) runpipelineof<uint16_t>(s, in, out, trailed);
    else runpipelineof<uint8_t>(s, in, out, trailed);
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
    std::optional<TrailedInput> trailed;
    if (!s.f_compress) s.maxval = trailed.emplace(in, s).maxval();
    writeoutputheader(out, s);
    runpipeline(s, choice.rows(), out, trailed ? &*trailed : nullptr);
}

RunTotals runfiles(Settings& s, const RunHooks& hooks) {
    // stdio's own buffers are a few KB; given none, it ignores a larger size.
    // Declared before the files, so they outlive them. Standard input and
    // output outlive the run, and what a failed run left in standard
    // output's buffer is written after it: their buffers stay.
    const bool instdin = hooks.standardstreams && s.infilename == "-";
    const bool outstdout = hooks.standardstreams && s.outfilename == "-" && !s.testonly;
    // Left uninitialised: a page of them is touched only when it is used.
    static char standardbuffers[2][filebuffer];
    const std::size_t buffer = s.f_compress ? compressbuffer : filebuffer;
    const std::unique_ptr<char[]> inbuffer(instdin ? nullptr : std::make_unique_for_overwrite<char[]>(buffer));
    const std::unique_ptr<char[]> outbuffer(outstdout ? nullptr : std::make_unique_for_overwrite<char[]>(buffer));
    char* const inbuf = instdin ? standardbuffers[0] : inbuffer.get();
    char* const outbuf = outstdout ? standardbuffers[1] : outbuffer.get();
    File infile(instdin ? stdin : std::fopen(s.infilename.c_str(), "rb"));
    if (!infile) errorexit("error openning infile", EXIT_OPEN);
    // A folder opens for reading, but it is no input.
    struct stat instat {};
    if (fstat(fileno(infile.get()), &instat) == 0 && S_ISDIR(instat.st_mode))
        errorexit("error openning infile", EXIT_OPEN);
    std::setvbuf(infile.get(), inbuf, _IOFBF, buffer);
    Progress progress(hooks.progress, s.f_compress != 0, hooks.echo != nullptr);
    Progress* meter = hooks.progress ? &progress : nullptr;
    FileInStream filein(infile.get());
    // The progress of a compression or a test follows the input, that of a
    // decompression its output.
    CountingInStream in(filein, s.f_compress || s.testonly ? meter : nullptr);
    readinputheader(in, s);
    const uint64_t headerbytes = in.count;
    const int64_t inputleft = in.remaining();
    AutoChoice choice(s, in);  // -auto: pred and evol from the first rows, which it hands on
    if (hooks.echo) echoparams(s, hooks.echo);
    checkparams(s);
    // Decompressing, the trailer (if any) gives the maxval of the header.
    std::optional<TrailedInput> trailed;
    if (!s.f_compress) s.maxval = trailed.emplace(in, s).maxval();
    const bool checked = trailed && trailed->checked();
    // The trailer of a file is looked at, not read; the bytes read count it.
    const uint64_t unread = checked && inputleft >= 0 ? TRAILERSIZE : 0;
    const uint64_t samplebytes =
        static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height) * (s.bpp > 8 ? 2u : 1u);

    if (s.testonly) {
        NoOutStream nowhere;
        progress.start(headerbytes, inputleft > 0 ? static_cast<uint64_t>(inputleft) : 0);
        runpipeline(s, choice.rows(), nowhere, &*trailed);
        progress.clear();
        return {in.count + unread, 0, checked};
    }

    const bool samefileout = outstdout ? S_ISREG(instat.st_mode) && samefile(stdout, instat)
                                                   : samefile(infile.get(), s.outfilename);
    if (samefileout) errorexit(outopenerror, EXIT_OPEN);
    Output output(s.outfilename, outstdout, hooks.cleanuponsignal);
    std::setvbuf(output.file(), outbuf, _IOFBF, buffer);
    FileOutStream fileout(output.file());
    CountingOutStream out(fileout, s.f_compress ? nullptr : meter);
    writeoutputheader(out, s);
    progress.start(s.f_compress ? headerbytes : out.count, samplebytes);
    runpipeline(s, choice.rows(), out, trailed ? &*trailed : nullptr);
    progress.clear();

    infile.reset();
    // A full disk or an I/O error often shows only when buffered output is
    // pushed out: a run whose output did not reach the file has failed.
    output.commit(writeerrormessage(s));
    return {in.count + unread, out.count, checked};
}

namespace {

// The program out of memory: the allocation failure's message and exit
// status at once, the temporary output removed. Unwinding is no help when
// not even the exception could be allocated; nothing here allocates.
void outofmemory() {
    if (interruptedtemp[0] != '\0') unlink(interruptedtemp);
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
        printerror(e.message(), e.code());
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
