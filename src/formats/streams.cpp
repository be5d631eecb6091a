/*
 * Moves bytes between callers and stdio files or memory blocks, reporting short counts instead of
 * raising errors. A file input takes one of two paths, fixed at construction: with a known size it
 * peeks with pread and skips by seeking, while without one it peeks through a buffer that later
 * reads must drain before touching the file again. Copying such an input to a temporary file turns
 * it into the first kind.
 */
#include "formats/streams.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorken {

// The size stays -1 unless the input is a regular file whose position can be told; that value
// selects the buffered path in peek and skip.
FileInStream::FileInStream(std::FILE* f) : f_(f) {
    struct stat st {};
    const int fd = fileno(f);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftello(f) >= 0) size_ = st.st_size;
}

int64_t FileInStream::remaining() {
    if (size_ < 0) return -1;
    const off_t pos = ftello(f_);
    return pos < 0 ? -1 : std::max<int64_t>(0, size_ - pos);
}

std::size_t FileInStream::peek(uint64_t offset, void* dst, std::size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    if (size_ >= 0) {
        // A positioned read leaves the stream and its buffer as they are.
        const off_t pos = ftello(f_);
        if (pos < 0 || offset > static_cast<uint64_t>(INT64_MAX - pos)) return 0;
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = pread(fileno(f_), out + got, n - got, static_cast<off_t>(pos + offset + got));
            // An interrupted call is retried; end of file and other errors both end the loop with
            // a short count.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }
    // Other inputs: read ahead into the buffer, as far as the limit allows.
    const std::size_t buffered = ahead_.size() - aheadpos_;
    if (offset >= lookaheadlimit) return 0;
    const auto from = static_cast<std::size_t>(offset);  // below the limit
    // The end of the request is capped at the limit: offset 65530 with n = 100 gives 65530 +
    // min(100, 6) = 65536.
    const std::size_t want = from + std::min(n, lookaheadlimit - from);
    if (want > buffered) {
        // Dropping the consumed bytes first puts the unread ones at index 0, so offsets count from
        // the read position and the buffer stays within the limit.
        if (aheadpos_ > 0) {
            ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<std::ptrdiff_t>(aheadpos_));
            aheadpos_ = 0;
        }
        const std::size_t old = ahead_.size();
        ahead_.resize(want);
        // The second resize trims the buffer to what fread delivered, so no filler bytes pass for
        // input.
        ahead_.resize(old + std::fread(ahead_.data() + old, 1, want - old, f_));
    }
    const std::size_t have = ahead_.size() - aheadpos_;
    if (offset >= have) return 0;
    const std::size_t take = std::min(n, have - static_cast<std::size_t>(offset));
    std::memcpy(out, ahead_.data() + aheadpos_ + offset, take);
    return take;
}

uint64_t InStream::skip(uint64_t n) {
    uint8_t scrap[4096];
    uint64_t moved = 0;
    while (moved < n) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(n - moved, sizeof scrap));
        const std::size_t got = read(scrap, want);
        moved += got;
        if (got < want) break;
    }
    return moved;
}

uint64_t FileInStream::skip(uint64_t n) {
    const int64_t left = remaining();
    if (left < 0) return InStream::skip(n);
    // Clamped because fseeko can move past the end of a file without failing.
    const uint64_t take = std::min<uint64_t>(n, static_cast<uint64_t>(left));
    if (take > static_cast<uint64_t>(INT64_MAX) || fseeko(f_, static_cast<off_t>(take), SEEK_CUR) != 0) return 0;
    return take;
}

std::size_t FileInStream::readahead(void* dst, std::size_t n) {
    const std::size_t take = std::min(n, ahead_.size() - aheadpos_);
    std::memcpy(dst, ahead_.data() + aheadpos_, take);
    aheadpos_ += take;
    if (aheadpos_ == ahead_.size()) {
        ahead_.clear();
        ahead_.shrink_to_fit();
        aheadpos_ = 0;
    }
    // Returns before fread, which on a pipe could block for bytes nobody asked for.
    if (take == n) return n;
    return take + std::fread(static_cast<uint8_t*>(dst) + take, 1, n - take, f_);
}

std::size_t MemoryInStream::read(void* dst, std::size_t n) {
    std::size_t take = std::min(n, data_.size() - pos_);
    if (take > 0) std::memcpy(dst, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

std::size_t MemoryInStream::peek(uint64_t offset, void* dst, std::size_t n) {
    const std::size_t left = data_.size() - pos_;
    if (offset >= left) return 0;
    const std::size_t take = std::min<std::size_t>(n, left - static_cast<std::size_t>(offset));
    std::memcpy(dst, data_.data() + pos_ + offset, take);
    return take;
}

bool FileOutStream::seekto(uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) && std::fflush(f_) == 0 &&
           fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

TemporaryCopy::TemporaryCopy(InStream& in) {
    file_ = std::tmpfile();
    if (file_ == nullptr) return;
    uint8_t buffer[1 << 16];
    for (;;) {
        const std::size_t got = in.read(buffer, sizeof buffer);
        if (got > 0 && std::fwrite(buffer, 1, got, file_) != got) return;
        if (got < sizeof buffer) break;
    }
    // The flush must come before the stream is built: its fstat and pread see only bytes that have
    // left the stdio buffer. An early return leaves stream_ null, which ok() reports.
    if (std::fflush(file_) != 0 || fseeko(file_, 0, SEEK_SET) != 0) return;
    stream_ = std::make_unique<FileInStream>(file_);
}

TemporaryCopy::~TemporaryCopy() {
    stream_.reset();
    if (file_ != nullptr) std::fclose(file_);
}

std::size_t MemoryOutStream::write(const void* src, std::size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(src);
    out_.insert(out_.end(), bytes, bytes + n);
    return n;
}

std::size_t BufferOutStream::write(const void* src, std::size_t n) {
    // With 10 bytes of room and 8 used, a write of 5 takes 2 and returns 2.
    const std::size_t take = std::min(n, out_.size() - pos_);
    if (take != 0) std::memcpy(out_.data() + pos_, src, take);
    pos_ += take;
    return take;
}

}  // namespace vorken
