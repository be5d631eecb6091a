// Compression and decompression with the check trailer (formats/trailer.hpp).
//
// Compressing with a check, the samples' CRC is kept as the source hands on
// its rows, and the trailer follows the stream. Decompressing, the input's
// last 16 bytes are looked at before anything is decoded: when they are a
// valid trailer, the decoder is given only the bytes before them, so that a
// stream cut short still fails as such, and the restored samples' CRC must
// match the trailer's and its maxval hold every sample. Without a trailer,
// the stream is decoded alone, unless the caller expects a trailer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "formats/bandindex.hpp"
#include "formats/streams.hpp"
#include "formats/trailer.hpp"
#include "pipeline/bandstate.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowio.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

// Reads at most `limit` bytes of another stream.
class LimitedInStream final : public InStream {
public:
    LimitedInStream(InStream& in, uint64_t limit) : in_(in), left_(limit) {}
    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override;

private:
    InStream& in_;
    uint64_t left_;
};

// What may follow a decoded stream. A reader cannot tell a destroyed
// trailer from an absent one by the file's tail alone; only a caller who
// expects a trailer can have every damaged file refused.
enum class TrailerRule {
    lenient,   // bytes after the stream are ignored, except what can only be left of a trailer
    exact,     // nothing, or exactly one valid trailer
    required,  // exactly one valid trailer
};

// A pipe's bytes after a compressed header, handed on as they arrive but
// for the last INDEXMAXLENGTH + 16, which are held back until the input
// ends. Then a band index that ends it (formats/bandindex.hpp) is set apart,
// and the 16 bytes before it (the last 16 without an index) stay held back
// when they are a valid trailer of the header's depth (a valid trailer of
// another depth is damage); the rest is handed on. An input that holds more
// than `limit` bytes before its index fails (once the reader has read
// limit + INDEXMAXLENGTH + 1 bytes, or at its end).
class PipeTailInStream final : public InStream {
public:
    PipeTailInStream(InStream& in, uint64_t limit, int bpp) : in_(in), limit_(limit), bpp_(bpp) {}
    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override;

    // Reads the rest of the input, keeping only its last 16 bytes.
    void finish();
    // Once the input has ended: its bytes before the index, and its trailer
    // if any.
    uint64_t total() const { return total_ - indexlength_; }
    const std::optional<Trailer>& trailer() const { return trailer_; }
    // The input's last bytes before the index, at most 16.
    std::span<const uint8_t> tail() const;
    // The index's bytes; empty without one.
    std::span<const uint8_t> index() const;

private:
    static constexpr std::size_t HOLD = INDEXMAXLENGTH + TRAILERSIZE;

    // Reads another block into the buffer; false at the end of the input.
    bool more();
    // The bytes not to hand on: before the end, all that may be index and
    // trailer; at the end, those that are.
    std::size_t holding() const;

    InStream& in_;
    uint64_t limit_;
    int bpp_;
    std::unique_ptr<uint8_t[]> buffer_;  // bytes read, those not yet handed on from pos_ to end_
    std::size_t capacity_ = 0, pos_ = 0, end_ = 0;
    uint64_t total_ = 0;
    bool ended_ = false;
    uint64_t indexlength_ = 0;
    std::optional<Trailer> trailer_;
};

// The input of a decompression after its CDF header, and its trailer.
class TrailedInput {
public:
    // `in` stands right after the header of `g` and `p`, which have passed
    // their checks. A regular file or memory is looked at where it lies,
    // and fails here with "error decompressing image" on a valid trailer
    // whose maxval does not belong to the header's depth, and under
    // TrailerRule::required on an input that ends in no valid trailer.
    // Other inputs (a pipe) cannot be looked at from their end: with
    // `streaming`, they are decoded as they arrive, and their trailer is
    // known only once the stream is verified (the caller must then write
    // the trailer's maxval after decoding); otherwise they are read into
    // memory first, which gives maxval() at once. Either way a pipe may hold
    // at most what a stream of this geometry can take and a trailer (more
    // fails once the reader reaches it), and its trailer's failures show
    // when the reader reaches its end.
    TrailedInput(InStream& in, const Geometry& g, const Params& p, TrailerRule rule = TrailerRule::lenient,
                 bool streaming = false);
    TrailedInput(const TrailedInput&) = delete;
    TrailedInput& operator=(const TrailedInput&) = delete;

    // Whether a valid trailer ends the input; for a pipe decoded as it
    // arrives, known only after verify().
    bool checked() const { return trailer_.has_value(); }
    // The maxval to write: the trailer's, else 2^bpp - 1 (for a pipe decoded
    // as it arrives, 2^bpp - 1 until verify()).
    int maxval() const { return maxval_; }
    // Whether the decoded samples must be checked, and their largest kept:
    // the input may end in a trailer, and its maxval may lie below 2^bpp - 1.
    bool mayhavetrailer() const { return trailer_.has_value() || mayend_; }
    bool boundssamples() const { return streaming_ || maxval_ < (1 << bpp_) - 1; }
    // What the decoder reads: the stream, without the trailer.
    InStream& stream() { return pipe_ ? static_cast<InStream&>(*pipe_) : *limited_; }

    // Whether the input ends in what has the form of a band index (its
    // magic at both ends), which the trailer then precedes.
    bool hasindex() const { return indexed_ != nullptr; }
    // The index, when it is whole and valid for an image of this height and
    // depth whose model has `buckets` buckets (formats/bandindex.hpp).
    std::optional<BandIndex> bandindex(int height, int bpp, uint32_t buckets) const;
    // Where the stream lies for reading anywhere, from several threads at
    // once (InStream::peek: its offsets count from the stream's first byte),
    // and its length; null when the input reads only in order.
    InStream* anywhere() const { return indexed_; }
    uint64_t streamlength() const { return trailer_ ? total_ - TRAILERSIZE : total_; }
    // What use a decoding made of the index (decodechecked).
    IndexUse indexuse;

    // After decoding a stream of `streambytes` bytes whose samples have the
    // CRC `crc` and whose largest sample is `largest` (both looked at only
    // with a trailer): fails with "error decompressing image" unless the
    // stream ends where the trailer begins, the CRCs match and the trailer's
    // maxval holds the largest sample; without a valid trailer, unless what
    // follows the stream is allowed by the rule.
    // Under TrailerRule::exact and required, a band index that ends the
    // input must also be valid (parseindex), or it is damage.
    void verify(uint64_t streambytes, uint32_t crc, uint32_t largest);

private:
    // Takes the trailer, if the last 16 bytes are one.
    void settrailer(std::optional<Trailer> t);

    TrailerRule rule_;
    int bpp_;
    int height_;
    int evol_;  // the header's model, whose buckets an index's entries hold
    bool streaming_ = false;  // a pipe decoded as it arrives: its tail is not known yet
    bool mayend_ = false;     // a pipe that may end in a trailer
    std::vector<uint8_t> held_;  // a pipe's input, read whole
    std::optional<MemoryInStream> memory_;
    std::optional<LimitedInStream> limited_;
    std::optional<PipeTailInStream> pipe_;  // a pipe, decoded as it arrives or from held_
    uint64_t total_ = 0;  // bytes of the input after the header
    uint8_t tail_[TRAILERSIZE] = {};
    std::size_t taillen_ = 0;  // the input's last bytes, at most 16
    std::optional<Trailer> trailer_;
    int maxval_ = 0;
    InStream* indexed_ = nullptr;  // the input, when it ends in a band index
    uint64_t indexlength_ = 0;
    std::vector<uint8_t> indexbytes_;  // the index, read before decoding
};

// Writes the index that `index` makes of the stream it has seen coded;
// nothing for an image with too few rows to have a band after the first.
void writebandindex(OutStream& out, const BandIndexWriter& index, const Geometry& g, const Params& p);

// Decodes the stream of `input` into `sink`, verified when it has a trailer.
template <typename T>
void decodechecked(const Geometry& g, const Params& p, TrailedInput& input, RowSink<T>& sink, int threads = 1) {
    // With threads, a band index that is whole and valid lets them decode
    // bands at once.
    std::optional<BandIndex> index;
    IndexedStream indexed;
    if (threads >= 2 && input.hasindex() && g.bpp > 1) {
        index = input.bandindex(g.height, g.bpp, modelbuckets(g.bpp, p.evol));
        input.indexuse.looked = true;
        indexed = {index ? &*index : nullptr, input.anywhere(), input.streamlength(), &input.indexuse};
    }
    auto decode = [&](RowSink<T>& to) {
        if constexpr (sizeof(T) == 1) return decompress8bpp(g, p, input.stream(), to, threads, &indexed);
        else return decompressgeneric(g, p, input.stream(), to, threads, &indexed);
    };
    if (!input.mayhavetrailer()) {
        input.verify(decode(sink), 0, 0);
        return;
    }
    ChecksumRowSink<T> checksummed(sink, g, input.boundssamples());
    const uint64_t streambytes = decode(checksummed);
    input.verify(streambytes, checksummed.crc(), checksummed.largest());
}

// Compresses the rows of `source` into `out`; with `maxval` not 0, the
// trailer for that maxval and the samples follows the stream, and a sample
// above that maxval is refused; with `indexed`, the band index follows them
// (formats/bandindex.hpp).
template <typename T>
void compresschecked(const Geometry& g, const Params& p, bool decoronly, RowSource<T>& source, OutStream& out,
                     int threads, int maxval, bool indexed = false) {
    std::optional<BandIndexWriter> index;
    if (indexed && !decoronly) index.emplace(g);
    BandIndexWriter* const entries = index ? &*index : nullptr;
    auto encode = [&](RowSource<T>& from) {
        if constexpr (sizeof(T) == 1) compress8bpp(g, p, decoronly, from, out, threads, entries);
        else compressgeneric(g, p, decoronly, from, out, threads, entries);
    };
    if (maxval == 0) {
        encode(source);
    } else {
        ChecksumRowSource<T> checksummed(source, g, static_cast<uint32_t>(maxval));
        encode(checksummed);
        uint8_t bytes[TRAILERSIZE];
        encodetrailer({maxval, checksummed.crc()}, bytes);
        if (out.write(bytes, TRAILERSIZE) != TRAILERSIZE)
            errorexit("error writting compressed pixels to outfile", EXIT_CODING);
    }
    if (index) writebandindex(out, *index, g, p);
}

}  // namespace vorken
