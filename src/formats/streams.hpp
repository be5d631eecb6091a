// Byte streams that the headers and pipelines read and write: a file, or a
// block of memory. The pipelines only ever ask for sequential reads and
// writes that report how many bytes they transferred; the PGM header reader
// may also ask how much input is left and look at bytes ahead of the read
// position, where a stream can tell.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace vorken {

class InStream {
public:
    virtual ~InStream() = default;
    // Reads up to n bytes; fewer means the input ended or failed.
    virtual std::size_t read(void* dst, std::size_t n) = 0;
    // One byte, or -1 at the end of the input.
    virtual int getbyte() = 0;
    // The bytes from the read position to the end of the input, or -1 when
    // the input cannot tell (a pipe, a terminal).
    virtual int64_t remaining() { return -1; }
    // Copies up to n of the bytes that lie `offset` bytes past the read
    // position into dst without consuming them, and returns how many it
    // copied: fewer at the end of the input or where the stream cannot look
    // that far ahead, none from a stream that cannot look ahead at all.
    virtual std::size_t peek(uint64_t offset, void* dst, std::size_t n) {
        (void)offset;
        (void)dst;
        (void)n;
        return 0;
    }
    // True when peek reaches every byte of the input and may be called from
    // several threads at once, while nothing else uses the stream.
    virtual bool peeksanywhere() const { return false; }
    // Moves the read position n bytes on, or to the end of the input;
    // returns how far it moved.
    virtual uint64_t skip(uint64_t n);
};

class OutStream {
public:
    virtual ~OutStream() = default;
    // Writes n bytes and returns how many were taken.
    virtual std::size_t write(const void* src, std::size_t n) = 0;
    // Pushes buffered bytes down; false when that fails.
    virtual bool flush() = 0;
    // Moves the write position to `offset` bytes from the start of the
    // output; false where the output cannot (a pipe, a device, memory).
    virtual bool seekto(uint64_t offset) {
        (void)offset;
        return false;
    }
};

// A stdio file. Does not own the FILE. A regular file tells its remaining
// size and is looked ahead in with positioned reads; any other input (a
// pipe, a terminal) is looked ahead in by reading into a buffer of at most
// `lookaheadlimit` bytes, which later reads take first.
class FileInStream final : public InStream {
public:
    static constexpr std::size_t lookaheadlimit = std::size_t{1} << 16;

    explicit FileInStream(std::FILE* f);
    std::size_t read(void* dst, std::size_t n) override {
        if (aheadpos_ == ahead_.size()) return std::fread(dst, 1, n, f_);
        return readahead(dst, n);
    }
    int getbyte() override {
        if (aheadpos_ != ahead_.size()) return ahead_[aheadpos_++];
        int c = std::getc(f_);
        return c == EOF ? -1 : c;
    }
    int64_t remaining() override;
    std::size_t peek(uint64_t offset, void* dst, std::size_t n) override;
    bool peeksanywhere() const override { return size_ >= 0; }
    uint64_t skip(uint64_t n) override;

private:
    std::size_t readahead(void* dst, std::size_t n);

    std::FILE* f_;
    int64_t size_ = -1;  // of a regular file; -1 for other inputs
    std::vector<uint8_t> ahead_;  // bytes read ahead from other inputs
    std::size_t aheadpos_ = 0;    // the first of them not yet read
};

class FileOutStream final : public OutStream {
public:
    explicit FileOutStream(std::FILE* f) : f_(f) {}
    std::size_t write(const void* src, std::size_t n) override {
        return n == 0 ? 0 : std::fwrite(src, 1, n, f_);
    }
    bool flush() override { return std::fflush(f_) == 0; }
    bool seekto(uint64_t offset) override;

private:
    std::FILE* f_;
};

// Reads from a block of memory that outlives the stream.
class MemoryInStream final : public InStream {
public:
    explicit MemoryInStream(std::span<const uint8_t> data) : data_(data) {}
    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override { return pos_ < data_.size() ? data_[pos_++] : -1; }
    int64_t remaining() override { return static_cast<int64_t>(data_.size() - pos_); }
    std::size_t peek(uint64_t offset, void* dst, std::size_t n) override;
    bool peeksanywhere() const override { return true; }
    uint64_t skip(uint64_t n) override {
        const uint64_t take = std::min<uint64_t>(n, data_.size() - pos_);
        pos_ += static_cast<std::size_t>(take);
        return take;
    }

private:
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
};

// Writes into a block of memory that outlives the stream, as far as it
// reaches: a write past its end takes only the bytes that fit.
class BufferOutStream final : public OutStream {
public:
    explicit BufferOutStream(std::span<uint8_t> out) : out_(out) {}
    std::size_t write(const void* src, std::size_t n) override;
    bool flush() override { return true; }
    // Bytes written so far.
    std::size_t size() const { return pos_; }

private:
    std::span<uint8_t> out_;
    std::size_t pos_ = 0;
};

// Reads another stream from `start` bytes past its read position on, by
// peeking: the other stream does not move. Reaches as far as its peeks do
// (every byte of a regular file or of memory).
class PeekInStream final : public InStream {
public:
    explicit PeekInStream(InStream& in, uint64_t start = 0) : in_(in), pos_(start) {}
    std::size_t read(void* dst, std::size_t n) override {
        const std::size_t got = in_.peek(pos_, dst, n);
        pos_ += got;
        return got;
    }
    int getbyte() override {
        uint8_t b;
        return read(&b, 1) == 1 ? b : -1;
    }
    uint64_t position() const { return pos_; }
    void seek(uint64_t pos) { pos_ = pos; }

private:
    InStream& in_;
    uint64_t pos_;
};

// The rest of a stream copied into a temporary file, which is deleted when
// this goes: an input that reaches every byte, made from one that does not
// (a pipe). ok() is false when no temporary file could be made or written.
class TemporaryCopy {
public:
    explicit TemporaryCopy(InStream& in);
    ~TemporaryCopy();
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    bool ok() const { return stream_ != nullptr; }
    InStream& stream() { return *stream_; }

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<FileInStream> stream_;
};

// Appends to a growing vector.
class MemoryOutStream final : public OutStream {
public:
    explicit MemoryOutStream(std::vector<uint8_t>& out) : out_(out) {}
    std::size_t write(const void* src, std::size_t n) override;
    bool flush() override { return true; }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace vorken
