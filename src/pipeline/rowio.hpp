// Where the pipelines' rows come from and go to.
//
// Compression takes rows of samples from a RowSource, decompression hands
// restored rows to a RowSink. A PGM stream, an image in a caller's buffer
// and the library's Image all feed the same row loops through these; the
// loops themselves never see a file format.
//
// A source either fills the scratch row it is given or returns a row of its
// own memory that stays valid until the run ends (a caller's buffer: no
// copy). A sink likewise names where the next row is restored: the scratch
// row, or the caller's own row. The row loop keeps the previous row where it
// was restored, so a sink's row must stay as written until the run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/crc32c.hpp"
#include "common/errors.hpp"
#include "common/limits.hpp"
#include "common/platform.hpp"
#include "formats/streams.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

template <typename T>
class RowSource {
public:
    virtual ~RowSource() = default;
    // Bytes of the file-layout row the source needs as a buffer (0: none).
    virtual std::size_t filerowbytes() const { return 0; }
    // The next row: `scratch` filled with width samples, or the source's own.
    virtual const T* next(T* scratch, uint8_t* filerow) = 0;

    // True when rowsat may be called, for rows in any order and from
    // several threads at once, in place of next.
    virtual bool anyrow() const { return false; }
    // Rows first to first + count - 1: rows[i] set to where row first + i
    // lies (in `scratch`, which holds count rows, or the source's own
    // memory). Fails at the first row it cannot give, once `done` holds
    // the number of rows set before it.
    virtual void rowsat(uint32_t first, uint32_t count, T* scratch, uint8_t* filerow, const T** rows,
                        uint32_t& done) {
        (void)first, (void)count, (void)scratch, (void)filerow, (void)rows;
        done = 0;
        errorexit("error reading pixels from infile", EXIT_CODING);
    }
    // After rowsat: the first `rows` rows are taken, and the input moves past them.
    virtual void consumed(uint32_t rows) { (void)rows; }
};

template <typename T>
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual std::size_t filerowbytes() const { return 0; }
    // Where the next row is restored: `scratch`, or the sink's own row.
    virtual T* target(T* scratch) = 0;
    // The row at the last target is complete.
    virtual void put(const T* row, uint8_t* filerow) = 0;

    // A sink may take rows converted where they lie, many at a time (the
    // decoder of several threads then converts each row on the thread
    // that restored it, and hands on whole stretches of its ring):
    // whether it does,
    virtual bool rowsinplace() const { return false; }
    // a row turned into what putinplace writes (touching nothing else, so
    // on any thread),
    virtual void inplace(T*) const {}
    // and `count` such rows, one after the other.
    virtual void putinplace(const T*, std::size_t) {}
};

namespace detail {

// Converts one row of the PGM byte layout to samples, or back. `filerow`
// holds bytespersample * width bytes; 2-byte samples are most significant
// byte first there and are converted by swapping the bytes of each 16-bit
// word (a form the compiler turns into vector code).
template <typename T>
void filetosamples(const uint8_t* filerow, T* samples, std::size_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (std::size_t i = 0; i < width; ++i) samples[i] = filerow[i];
    } else {
        for (std::size_t i = 0; i < width; ++i) {
            uint16_t w;
            std::memcpy(&w, filerow + 2 * i, 2);
            samples[i] = static_cast<T>((w >> 8) | (w << 8));
        }
    }
}

template <typename T>
void samplestofile(const T* samples, uint8_t* filerow, std::size_t width, int bytespersample) {
    if (bytespersample == 1) {
        for (std::size_t i = 0; i < width; ++i) filerow[i] = static_cast<uint8_t>(samples[i]);
    } else {
        for (std::size_t i = 0; i < width; ++i) {
            const auto w = static_cast<uint16_t>((samples[i] >> 8) | (samples[i] << 8));
            std::memcpy(filerow + 2 * i, &w, 2);
        }
    }
}

// Whether rows of T pass between the PGM layout and memory unconverted:
// byte rows of byte samples, and 16-bit rows of 2-byte samples on a
// big-endian host.
template <typename T>
bool pgmlayoutmatches(int bpp) {
    return sizeof(T) == static_cast<std::size_t>(pgmbytespersample(bpp)) && (sizeof(T) == 1 || BEmachine() == 1);
}

// A row of T samples in the PGM byte layout of a depth.
template <typename T>
struct PgmRowLayout {
    std::size_t width;
    int bytes;    // per sample in the file
    bool direct;  // the file's bytes are the samples in memory
    explicit PgmRowLayout(const Geometry& g)
        : width(static_cast<std::size_t>(g.width)), bytes(pgmbytespersample(g.bpp)), direct(pgmlayoutmatches<T>(g.bpp)) {}
    std::size_t rowbytes() const { return width * static_cast<std::size_t>(bytes); }
    std::size_t filerowbytes() const { return direct ? 0 : rowbytes(); }
};

}  // namespace detail

// The samples that follow a PGM header in a stream.
template <typename T>
class PgmRowSource final : public RowSource<T> {
public:
    PgmRowSource(InStream& in, const Geometry& g) : in_(in), layout_(g) {}
    std::size_t filerowbytes() const override { return layout_.filerowbytes(); }
    const T* next(T* scratch, uint8_t* filerow) override {
        uint8_t* target = layout_.direct ? reinterpret_cast<uint8_t*>(scratch) : filerow;
        if (in_.read(target, layout_.rowbytes()) != layout_.rowbytes())
            errorexit("error reading pixels from infile", EXIT_CODING);
        if (!layout_.direct) detail::filetosamples(filerow, scratch, layout_.width, layout_.bytes);
        return scratch;
    }
    // A stream that reads anywhere, a regular file or memory, is read in
    // place of its read position, which moves only once the run is done.
    bool anyrow() const override { return in_.peeksanywhere(); }
    void rowsat(uint32_t first, uint32_t count, T* scratch, uint8_t* filerow, const T** rows,
                uint32_t& done) override {
        const std::size_t n = layout_.rowbytes(), w = layout_.width;
        done = 0;
        if (n == 0) {
            for (; done < count; ++done) rows[done] = scratch;
            return;
        }
        if (layout_.direct || sizeof(T) == static_cast<std::size_t>(layout_.bytes)) {
            // The rows at once, converted where they lie (a sample takes
            // as many bytes in the file as in memory).
            auto* bytes = reinterpret_cast<uint8_t*>(scratch);
            const std::size_t got = in_.peek(uint64_t{first} * n, bytes, std::size_t{count} * n);
            const auto whole = static_cast<uint32_t>(got / n);
            for (; done < whole; ++done) {
                T* row = scratch + done * w;
                if (!layout_.direct) detail::filetosamples(reinterpret_cast<const uint8_t*>(row), row, w, layout_.bytes);
                rows[done] = row;
            }
        } else {
            for (; done < count; ++done) {
                if (in_.peek(uint64_t{first + done} * n, filerow, n) != n) break;
                detail::filetosamples(filerow, scratch + done * w, w, layout_.bytes);
                rows[done] = scratch + done * w;
            }
        }
        if (done < count) errorexit("error reading pixels from infile", EXIT_CODING);
    }
    void consumed(uint32_t rows) override {
        const uint64_t n = uint64_t{rows} * layout_.rowbytes();
        if (in_.skip(n) != n) errorexit("error reading pixels from infile", EXIT_CODING);
    }

private:
    InStream& in_;
    detail::PgmRowLayout<T> layout_;
};

// Restored rows written to a stream in the PGM layout.
template <typename T>
class PgmRowSink final : public RowSink<T> {
public:
    PgmRowSink(OutStream& out, const Geometry& g) : out_(out), layout_(g) {}
    std::size_t filerowbytes() const override { return layout_.filerowbytes(); }
    T* target(T* scratch) override { return scratch; }
    void put(const T* row, uint8_t* filerow) override {
        const void* bytes = row;
        if (!layout_.direct) {
            detail::samplestofile(row, filerow, layout_.width, layout_.bytes);
            bytes = filerow;
        }
        if (out_.write(bytes, layout_.rowbytes()) != layout_.rowbytes())
            errorexit("error writting pixels to outfile", EXIT_CODING);
    }
    // Where a sample takes as many bytes in the file as in memory.
    bool rowsinplace() const override { return sizeof(T) == static_cast<std::size_t>(layout_.bytes); }
    void inplace(T* row) const override {
        if (!layout_.direct) detail::samplestofile(row, reinterpret_cast<uint8_t*>(row), layout_.width, layout_.bytes);
    }
    void putinplace(const T* rows, std::size_t count) override {
        const std::size_t n = count * layout_.rowbytes();
        if (out_.write(rows, n) != n) errorexit("error writting pixels to outfile", EXIT_CODING);
    }

private:
    OutStream& out_;
    detail::PgmRowLayout<T> layout_;
};

// Rows of a caller's buffer of U samples, row y starting at y * stride.
// Rows of the pipeline's own type are used where they lie; others are
// converted into the scratch row, and a value that the narrower type cannot
// hold is refused before it could be cut.
template <typename T, typename U>
class BufferRowSource final : public RowSource<T> {
public:
    BufferRowSource(const U* data, std::size_t width, std::size_t stride) : data_(data), width_(width), stride_(stride) {}
    const T* next(T* scratch, uint8_t*) override {
        const U* row = data_ + y_++ * stride_;
        if constexpr (std::is_same_v<T, U>) {
            return row;
        } else {
            convert(row, scratch);
            return scratch;
        }
    }

    bool anyrow() const override { return true; }
    void rowsat(uint32_t first, uint32_t count, T* scratch, uint8_t*, const T** rows, uint32_t& done) override {
        for (done = 0; done < count; ++done) {
            const U* row = data_ + (first + done) * stride_;
            if constexpr (std::is_same_v<T, U>) {
                rows[done] = row;
            } else {
                T* to = scratch + done * width_;
                convert(row, to);
                rows[done] = to;
            }
        }
    }

private:
    void convert(const U* row, T* to) const {
        if constexpr (sizeof(U) > sizeof(T)) {
            U high = 0;
            for (std::size_t i = 0; i < width_; ++i) high |= row[i];
            if ((high >> (8 * sizeof(T))) != 0) errorexit("pixel value out of range in infile", EXIT_CODING);
        }
        for (std::size_t i = 0; i < width_; ++i) to[i] = static_cast<T>(row[i]);
    }

    const U* data_;
    std::size_t width_, stride_, y_ = 0;
};

// Restored rows into a caller's buffer of U samples, row y at y * stride.
template <typename T, typename U>
class BufferRowSink final : public RowSink<T> {
public:
    BufferRowSink(U* data, std::size_t width, std::size_t stride) : data_(data), width_(width), stride_(stride) {}
    // Rows of no samples (a header may claim width 0) touch no memory; the
    // buffer may then be empty, without an address to count rows from.
    T* target(T* scratch) override {
        if constexpr (std::is_same_v<T, U>) return width_ == 0 ? scratch : data_ + y_ * stride_;
        else return scratch;
    }
    void put(const T* row, uint8_t*) override {
        if constexpr (!std::is_same_v<T, U>) {
            if (width_ != 0) {
                U* out = data_ + y_ * stride_;
                for (std::size_t i = 0; i < width_; ++i) out[i] = static_cast<U>(row[i]);
            }
        }
        ++y_;
    }

private:
    U* data_;
    std::size_t width_, stride_, y_ = 0;
};

// Restored rows looked at by nobody: decoding only, for its outcome.
template <typename T>
class DiscardRowSink final : public RowSink<T> {
public:
    T* target(T* scratch) override { return scratch; }
    void put(const T*, uint8_t*) override {}
};

// A source or sink that passes rows on and keeps the CRC-32C of their
// samples in PGM file order (common/crc32c.hpp), the image's checksum
// once every row has passed. Rows pass one at a time, in order, so the
// running value needs no lock even when they pass on other threads.
// The running CRC of the rows that have passed and, when `bounded`, their
// largest sample: a trailer's maxval below 2^bpp - 1 must hold every sample.
struct RowChecksum {
    RowChecksum(const Geometry& g, bool keeplargest)
        : width(static_cast<std::size_t>(g.width)), bytes(pgmbytespersample(g.bpp)), bounded(keeplargest) {}
    template <typename T>
    void add(const T* row) {
        crc = crc32csamples(crc, row, width, bytes);
        if (!bounded) return;
        T top = static_cast<T>(largest);
        for (std::size_t i = 0; i < width; ++i) top = std::max(top, row[i]);
        largest = top;
    }

    std::size_t width;
    int bytes;
    bool bounded;
    uint32_t crc = 0;
    uint32_t largest = 0;
};

// The rows of a source whose trailer will state `maxval`: a sample above it
// is refused as out of range.
template <typename T>
class ChecksumRowSource final : public RowSource<T> {
public:
    ChecksumRowSource(RowSource<T>& inner, const Geometry& g, uint32_t maxval)
        : inner_(inner), sum_(g, maxval < (1u << g.bpp) - 1), maxval_(maxval) {}
    std::size_t filerowbytes() const override { return inner_.filerowbytes(); }
    const T* next(T* scratch, uint8_t* filerow) override {
        const T* row = inner_.next(scratch, filerow);
        sum_.add(row);
        if (sum_.largest > maxval_) errorexit("pixel value out of range in infile", EXIT_CODING);
        return row;
    }
    uint32_t crc() const { return sum_.crc; }

private:
    RowSource<T>& inner_;
    RowChecksum sum_;
    uint32_t maxval_;
};

// The rows restored from a file with a trailer; with `bounded`, their
// largest sample is kept.
template <typename T>
class ChecksumRowSink final : public RowSink<T> {
public:
    ChecksumRowSink(RowSink<T>& inner, const Geometry& g, bool bounded) : inner_(inner), sum_(g, bounded) {}
    std::size_t filerowbytes() const override { return inner_.filerowbytes(); }
    T* target(T* scratch) override { return inner_.target(scratch); }
    void put(const T* row, uint8_t* filerow) override {
        sum_.add(row);
        inner_.put(row, filerow);
    }
    uint32_t crc() const { return sum_.crc; }
    uint32_t largest() const { return sum_.largest; }

private:
    RowSink<T>& inner_;
    RowChecksum sum_;
};

}  // namespace vorken
