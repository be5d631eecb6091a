// Byte streams that the headers and pipelines read and write: a file, or a
// block of memory. The codec only ever asks for sequential reads and writes
// that report how many bytes they transferred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
};

class OutStream {
public:
    virtual ~OutStream() = default;
    // Writes n bytes and returns how many were taken.
    virtual std::size_t write(const void* src, std::size_t n) = 0;
    // Pushes buffered bytes down; false when that fails.
    virtual bool flush() = 0;
};

// A stdio file. Does not own the FILE.
class FileInStream final : public InStream {
public:
    explicit FileInStream(std::FILE* f) : f_(f) {}
    std::size_t read(void* dst, std::size_t n) override { return std::fread(dst, 1, n, f_); }
    int getbyte() override {
        int c = std::getc(f_);
        return c == EOF ? -1 : c;
    }

private:
    std::FILE* f_;
};

class FileOutStream final : public OutStream {
public:
    explicit FileOutStream(std::FILE* f) : f_(f) {}
    std::size_t write(const void* src, std::size_t n) override {
        return n == 0 ? 0 : std::fwrite(src, 1, n, f_);
    }
    bool flush() override { return std::fflush(f_) == 0; }

private:
    std::FILE* f_;
};

// Reads from a block of memory that outlives the stream.
class MemoryInStream final : public InStream {
public:
    explicit MemoryInStream(std::span<const uint8_t> data) : data_(data) {}
    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override { return pos_ < data_.size() ? data_[pos_++] : -1; }

private:
    std::span<const uint8_t> data_;
    std::size_t pos_ = 0;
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
