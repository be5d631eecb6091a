#include "library/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "common/limits.hpp"
#include "formats/trailer.hpp"

namespace vorken {

namespace {

// Larger stdio buffers than the default: fewer system calls per image. A
// decompression writes the most and takes the largest; a compression, whose
// threads read their rows in place and write a band's bits at a time, a
// smaller one, which touches fewer fresh pages before and while it works.
constexpr std::size_t filebuffer = RUNBUFFERBYTES;
constexpr std::size_t compressbuffer = 1 << 16;

const char* const outopenerror = "error openning outfile";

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

// A name for a temporary file in `folder`: `name` behind a dot, with a
// suffix that differs between calls, processes and threads.
std::string tempname(const std::string& folder, const std::string& name, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    uint64_t x = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(counter++) << 40) ^ attempt;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9u;
    x ^= x >> 32;
    std::string suffix = ".";
    for (int i = 0; i < 8; ++i, x /= 36) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
    return folder + "/." + name.substr(0, 200) + suffix;
}

// The folder for an output that cannot be made beside its target: $TMPDIR
// when it names one, else /tmp.
std::string stagingfolder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

// True when creating a file failed because the folder takes no new file:
// no permission to write it (EACCES), an operation its file system or its
// attributes forbid (EPERM), a read-only file system (EROFS). Every other
// failure (no space or inodes left, too many open files, ...) is a fault
// of the moment, after which nothing is written.
bool folderrefuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// True when renaming a file over the target failed because this target may
// not be replaced, although it may be written: a sticky folder that lets
// only the owners of the file and of the folder replace it (EPERM, EACCES),
// or a target that is a mount point (EBUSY).
bool renamerefused(int error) { return error == EPERM || error == EACCES || error == EBUSY; }

// Writes all of `data` at `offset`.
bool writeall(int fd, const uint8_t* data, std::size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
    return true;
}

// True when an output of this name is written through a temporary file
// (see Output): a regular file, or a name that does not exist yet.
bool writtenthroughtemp(const std::string& name) {
    struct stat st {};
    if (name.empty()) return false;
    if (stat(followlinks(name).c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

// Where a run writes. Standard output ("-") and files that are not regular
// (devices such as /dev/null, FIFOs) are written directly. A regular file,
// or a name that does not exist yet, is written through a temporary file,
// and an existing target changes only once everything is written, flushed
// and closed:
//  - the temporary file lies beside the target and is renamed over it
//    (after a sync, when it replaces a file), so that a crash leaves the old
//    file or the whole new one;
//  - where the folder takes no new file but the target may be written, the
//    temporary file lies in the staging folder, and where a sticky folder
//    (or a mount) lets the target be written but not replaced, it stays
//    beside it; either is then copied over the target, whose room is
//    reserved first, with the watch held so that no interruption falls into
//    the copy. The target keeps its inode, owner, permissions and links.
// Until then a failed or interrupted run leaves the target as it was and
// removes the temporary file. Any other failure to create the temporary
// file fails the run before anything is written.
class Output {
public:
    Output(const std::string& name, bool standardoutput, TempFileWatch* watch) : watch_(watch) {
        if (standardoutput) {
            file_.reset(stdout);
            return;
        }
        if (name.empty()) errorexit(outopenerror, EXIT_OPEN);
        target_ = followlinks(name);
        const bool exists = stat(target_.c_str(), &targetstat_) == 0;
        if (!exists && errno != ENOENT) errorexit(outopenerror, EXIT_OPEN);
        if (exists && !S_ISREG(targetstat_.st_mode)) {
            file_.reset(std::fopen(name.c_str(), "wb"));
            if (!file_) errorexit(outopenerror, EXIT_OPEN);
            return;
        }
        replacing_ = exists;
        if (exists) {
            // A target that could not be opened for writing is not replaced
            // either (opening it without truncation changes nothing).
            const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) errorexit(outopenerror, EXIT_OPEN);
            close(fd);
        }
        // A new file gets the permissions the umask leaves, as a file the
        // program opened itself would; a replacement stays private to its
        // writer until it takes the target's place, and only then gets the
        // target's permissions.
        int error = 0;
        int fd = createtemp(folderof(target_), exists ? 0600 : 0666, error);
        if (fd < 0 && exists && folderrefuses(error)) {
            staged_ = true;
            fd = createtemp(stagingfolder(), 0600, error);
        }
        if (fd < 0) errorexit(outopenerror, EXIT_OPEN);
        if (exists && !staged_) {
            // The replacement keeps the target's owner where that is allowed.
            if (fchown(fd, targetstat_.st_uid, targetstat_.st_gid) != 0) {
                // Not permitted to give the file away: it stays the caller's.
            }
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
        const Held held(watch_);
        unlink(temp_.c_str());
        unwatch();
    }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::FILE* file() const { return file_.get(); }

    // True when the output is a file of the run's own, written from its
    // start, whose first bytes can be written again before commit().
    bool rewritable() const { return !temp_.empty(); }

    // Replaces the first `oldsize` bytes written with `head`, which is not
    // longer: the bytes after them move up and the file ends as much
    // sooner. For a rewritable() output only. False on a failure.
    bool replacehead(std::span<const uint8_t> head, uint64_t oldsize) {
        std::FILE* f = file_.get();
        if (std::fflush(f) != 0 || head.size() > oldsize) return false;
        const int fd = fileno(f);
        struct stat st {};
        if (fstat(fd, &st) != 0) return false;
        const auto shift = static_cast<off_t>(oldsize - head.size());
        if (shift > 0) {
            std::vector<uint8_t> block(std::size_t{1} << 20);
            for (auto at = static_cast<off_t>(oldsize); at < st.st_size;) {
                const ssize_t got = pread(fd, block.data(), block.size(), at);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0 || !writeall(fd, block.data(), static_cast<std::size_t>(got), at - shift)) return false;
                at += got;
            }
            if (ftruncate(fd, st.st_size - shift) != 0) return false;
        }
        return writeall(fd, head.data(), head.size(), 0) && fseeko(f, 0, SEEK_END) == 0;
    }

    // Reserves room for the `bytes` the run's own file will hold, where the
    // file system can: writing into room it has then is about a third
    // quicker than writing where each block is found as it comes. Only a
    // hint: a refusal changes nothing, and a full disk still fails the
    // write. The file's size stays that of what is written.
    void reserve(uint64_t bytes) const {
#if defined(__linux__)
        if (!temp_.empty() && bytes > 0)
            (void)fallocate(fileno(file_.get()), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#else
        (void)bytes;
#endif
    }

    // Ends the output: flush and close, with every result checked, then the
    // temporary file renamed over the target, or copied over it. Fails with
    // `failure`. When the rename replaces a file, the data is synced to disk
    // first, so that after a crash the name holds the old file or the whole
    // new one; a new name risks no earlier file, and is not synced, as other
    // compressors do not (the sync is a large part of a run). The folder is
    // not synced, as the rename itself need not be durable for that.
    void commit(const char* failure) {
        std::FILE* f = file_.get();
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        if (temp_.empty()) {
            if (f != stdout) ok = std::fclose(file_.release()) == 0 && ok;
            if (!ok) errorexit(failure, EXIT_CODING);
            return;
        }
        const int fd = fileno(f);
        if (!staged_ && replacing_) {
            ok = fsync(fd) == 0 && ok;
            // Widened to the target's permissions only now, just before it
            // takes the target's place.
            ok = fchmod(fd, targetstat_.st_mode & 0777) == 0 && ok;
        }
        const Held held(watch_);
        bool copy = staged_;
        if (ok && !staged_) {
            if (rename(temp_.c_str(), target_.c_str()) == 0) {
                ok = std::fclose(file_.release()) == 0;
                temp_.clear();
                unwatch();
                if (!ok) errorexit(failure, EXIT_CODING);
                return;
            }
            copy = replacing_ && renamerefused(errno);
            ok = copy;
        }
        if (ok && copy) ok = copyover(fd);
        std::fclose(file_.release());
        unlink(temp_.c_str());
        temp_.clear();
        unwatch();
        if (!ok) errorexit(failure, EXIT_CODING);
    }

private:
    // Creates a temporary file for the target in `folder`, readable and
    // writable, with `mode` and the watch told of it; -1 with `error` set
    // when that fails.
    int createtemp(const std::string& folder, mode_t mode, int& error) {
        const Held held(watch_);
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::string name = tempname(folder, nameof(target_), attempt);
            const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd >= 0) {
                temp_ = name;
                if (watch_ != nullptr) watch_->watch(temp_);
                return fd;
            }
            if (errno != EEXIST) break;
        }
        error = errno;
        return -1;
    }

    // Copies the complete temporary file `from` over the target, which is
    // opened anew without truncation: its room is reserved first, so that a
    // full disk fails the run before the target changes; then the bytes are
    // written from its start, the rest cut off and the whole synced. Only an
    // I/O error during the copy, or the process killed outright, can leave
    // the target partly overwritten.
    bool copyover(int from) const {
        struct stat st {};
        if (fstat(from, &st) != 0) return false;
        const int to = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (to < 0) return false;
        const off_t size = st.st_size;
        bool ok = size == 0 || posix_fallocate(to, 0, size) == 0;
        std::vector<uint8_t> block(ok ? std::size_t{1} << 20 : 0);
        for (off_t at = 0; ok && at < size;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(block.size())));
            const ssize_t got = pread(from, block.data(), want, at);
            if (got < 0 && errno == EINTR) continue;
            ok = got > 0 && writeall(to, block.data(), static_cast<std::size_t>(got), at);
            at += got;
        }
        ok = ok && ftruncate(to, size) == 0 && fsync(to) == 0;
        return close(to) == 0 && ok;
    }

    void unwatch() {
        if (watch_ != nullptr) watch_->unwatch();
    }

    // The watch held for its lifetime, when there is one.
    class Held {
    public:
        explicit Held(TempFileWatch* watch) : watch_(watch) {
            if (watch_ != nullptr) watch_->hold();
        }
        ~Held() {
            if (watch_ != nullptr) watch_->release();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        TempFileWatch* watch_;
    };

    File file_;
    std::string target_;  // the file that the output replaces
    struct stat targetstat_ {};  // the target as it was, when it exists
    std::string temp_;    // the temporary file while it exists
    bool replacing_ = false;  // the target exists
    bool staged_ = false;     // the temporary file lies in the staging folder
    TempFileWatch* watch_;
};

// Streams that count the bytes passing through them and report the count
// to the progress line, when there is one.
// The input's bytes: those read, or the whole file when threads read its
// stream where it lies, through a band index.
uint64_t bytesread(const StreamRun& run, uint64_t read, uint64_t headerbytes, int64_t inputleft) {
    const IndexUse use = run.indexuse();
    if (use.valid && inputleft >= 0) return headerbytes + static_cast<uint64_t>(inputleft);
    return read;
}

class CountingInStream final : public InStream {
public:
    CountingInStream(InStream& in, ProgressMeter* progress) : in_(in), progress_(progress) {}
    void setprogress(ProgressMeter* progress) { progress_ = progress; }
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
    ProgressMeter* progress_;
};

// `count` is the output's length: the furthest byte written, when a
// writer seeks back (a TIFF's directory).
class CountingOutStream final : public OutStream {
public:
    CountingOutStream(OutStream& out, ProgressMeter* progress) : out_(out), progress_(progress) {}
    std::size_t write(const void* src, std::size_t n) override {
        const std::size_t put = out_.write(src, n);
        pos_ += put;
        count = std::max(count, pos_);
        if (progress_) progress_->update(count);
        return put;
    }
    bool flush() override { return out_.flush(); }
    bool seekto(uint64_t offset) override {
        if (!out_.seekto(offset)) return false;
        pos_ = offset;
        return true;
    }
    uint64_t count = 0;

private:
    OutStream& out_;
    ProgressMeter* progress_;
    uint64_t pos_ = 0;
};

// A test's output: nothing is ever written to it.
class NoOutStream final : public OutStream {
public:
    std::size_t write(const void*, std::size_t) override { return 0; }
    bool flush() override { return true; }
};

}  // namespace

RunTotals runfiles(RunSettings& s, const std::string& infilename, const std::string& outfilename,
                   const RunHooks& hooks) {
    // stdio's own buffers are a few KB; given none, it ignores a larger size.
    // Declared before the files, so they outlive them.
    const bool instdin = hooks.standardstreams && infilename == "-";
    const bool outstdout = hooks.standardstreams && outfilename == "-" && !s.testonly;
    const std::size_t buffer = s.f_compress ? compressbuffer : filebuffer;
    const std::unique_ptr<char[]> inbuffer(instdin ? nullptr : new char[buffer]);
    const std::unique_ptr<char[]> outbuffer(outstdout ? nullptr : new char[buffer]);
    char* const inbuf = instdin ? hooks.standardbuffers[0] : inbuffer.get();
    char* const outbuf = outstdout ? hooks.standardbuffers[1] : outbuffer.get();
    File infile(instdin ? stdin : std::fopen(infilename.c_str(), "rb"));
    if (!infile) errorexit("error openning infile", EXIT_OPEN);
    // A folder opens for reading, but it is no input.
    struct stat instat {};
    if (fstat(fileno(infile.get()), &instat) == 0 && S_ISDIR(instat.st_mode))
        errorexit("error openning infile", EXIT_OPEN);
    std::setvbuf(infile.get(), inbuf, _IOFBF, buffer);
    ProgressMeter* const meter = hooks.progress;
    FileInStream filein(infile.get());
    const int64_t inputsize = filein.remaining();
    // The progress of a compression or a test follows the input's samples
    // (those a PNG's or TIFF's reader hands on, for such a file), that of a
    // decompression its output's.
    CountingInStream in(filein, s.f_compress || s.testonly ? meter : nullptr);
    StreamRun run(s, in, instdin ? "(stdin)" : infilename);
    std::optional<CountingInStream> imagesamples;
    if (run.image()) {
        in.setprogress(nullptr);
        run.readthrough(imagesamples.emplace(run.body(), meter));
    }
    const uint64_t headerbytes = run.image() ? 0 : in.count;
    const int64_t inputleft = in.remaining();
    run.choose();
    if (hooks.beforecheck) hooks.beforecheck(s);
    // A pipe's trailer shows only at its end: a test, and a decompression
    // into a PGM whose header can be written again, decode the pipe as it
    // arrives; other decompressions read it whole, before the output exists.
    const ImageFormat format = outstdout ? ImageFormat::pgm : formatforname(outfilename);
    const bool imageout = !s.f_compress && !s.noheader && !s.testonly && format != ImageFormat::pgm;
    run.check(s.testonly || s.noheader ||
              (!outstdout && !imageout && writtenthroughtemp(outfilename)));
    // The trailer of a file is looked at, not read; the bytes read count it.
    auto unread = [&] { return run.checked() && inputleft >= 0 ? TRAILERSIZE : 0; };
    const Geometry& g = s.geometry;
    const uint64_t samplebytes = static_cast<uint64_t>(g.width) * static_cast<uint64_t>(g.height) *
                                 static_cast<uint64_t>(pgmbytespersample(g.bpp));

    if (s.testonly) {
        NoOutStream nowhere;
        if (meter) meter->start(headerbytes, inputleft > 0 ? static_cast<uint64_t>(inputleft) : 0);
        run.pipeline(nowhere);
        if (meter) meter->clear();
        return {bytesread(run, in.count + unread(), headerbytes, inputleft), 0, run.checked(), 0, run.indexuse()};
    }

    const bool samefileout = outstdout ? S_ISREG(instat.st_mode) && samefile(stdout, instat)
                                       : samefile(infile.get(), outfilename);
    if (samefileout) errorexit(outopenerror, EXIT_OPEN);
    if (hooks.beforeoutput) hooks.beforeoutput(s, outstdout);
    Output output(outfilename, outstdout, hooks.tempfile);
    std::setvbuf(output.file(), outbuf, _IOFBF, buffer);
    FileOutStream fileout(output.file());
    // Restored samples go to a PNG or TIFF writer when the output's name
    // asks for one; standard output takes PGM.
    CountingOutStream out(fileout, s.f_compress || imageout ? nullptr : meter);
    run.writeheader(out, format);
    const uint64_t headbytes = out.count;
    if (!s.f_compress && !imageout) output.reserve(headbytes + samplebytes);
    std::optional<CountingOutStream> restoredsamples;
    if (imageout) restoredsamples.emplace(run.outbody(out), meter);
    if (meter) meter->start(s.f_compress ? headerbytes : imageout ? 0 : out.count, samplebytes);
    run.pipeline(restoredsamples ? static_cast<OutStream&>(*restoredsamples) : run.outbody(out));
    if (meter) meter->clear();
    if (s.f_compress && !run.image() && hooks.afterimage) hooks.afterimage(in);
    // A pipe decoded as it arrived: its trailer's maxval goes into the PGM
    // header now.
    if (run.trailermaxval() != s.maxval && !s.noheader) {
        if (!output.rewritable() || imageout) errorexit(writeerrormessage(s), EXIT_CODING);
        s.maxval = run.trailermaxval();
        std::vector<uint8_t> head;
        MemoryOutStream headout(head);
        run.writeheader(headout);
        if (!output.replacehead(head, headbytes)) errorexit(writeerrormessage(s), EXIT_CODING);
        out.count -= headbytes - head.size();
    }

    infile.reset();
    // A full disk or an I/O error often shows only when buffered output is
    // pushed out: a run whose output did not reach the file has failed.
    output.commit(writeerrormessage(s));
    // An image file's size, where it has one: its reader need not read it
    // to its end, and a TIFF is read by positioned reads.
    const uint64_t inbytes = run.image() && inputsize >= 0 ? static_cast<uint64_t>(inputsize)
                                                           : bytesread(run, in.count + unread(), headerbytes, inputleft);
    return {inbytes, out.count, run.checked(), run.pagesleftout(), run.indexuse()};
}

}  // namespace vorken
