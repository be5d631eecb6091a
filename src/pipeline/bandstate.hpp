// The coder's state where a row begins, as a band index entry holds it
// (formats/bandindex.hpp): taken while coding, set to start decoding a band,
// and compared where a band's decoding ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coder/schedule.hpp"
#include "formats/bandindex.hpp"
#include "formats/streams.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

// The state of `coder` (built and started) at the start of a row whose
// codewords begin at stream bit `bit` and whose context is `context`.
inline IndexEntry takestate(const Coder& coder, uint64_t bit, uint32_t context) {
    IndexEntry e;
    e.bit = bit;
    e.context = context;
    const UpdateSchedule& s = coder.schedule;
    e.wmi = static_cast<uint32_t>(s.wmi);
    e.randpos = s.randpos & 255;
    e.wmileft = s.wmileft;
    e.waitleft = s.waitleft;
    const ContextModel& m = coder.model;
    for (uint32_t b = 0; b < m.buckets && b < INDEXMAXBUCKETS; ++b) {
        const Bucket& bucket = m.bucketrecords[b];
        e.k[b] = static_cast<uint32_t>(bucket.k);
        for (int j = 0; j < coder.bpp; ++j) e.counters[b][j] = bucket.counters[j];
    }
    return e;
}

// Whether `e` is a state a coder of depth bpp, parameters p and a model of
// `buckets` buckets can start from: every field in its range
// (a parameter below the depth, a context within it, a frequency index and
// its count as the schedule can have them), the bit inside a stream of
// `streambits`. A state that passes may still be wrong; only the decoding
// that ends where it begins can tell.
inline bool startable(const IndexEntry& e, int bpp, const Params& p, uint32_t buckets, uint64_t streambits) {
    if (e.bit > streambits || e.context >= (1u << bpp) || e.randpos > 255) return false;
    if (e.wmi < static_cast<uint32_t>(p.wmistart) || e.wmi > static_cast<uint32_t>(p.wmimax)) return false;
    if (e.wmileft < 1 || e.wmileft > static_cast<uint32_t>(p.wminext)) return false;
    for (uint32_t b = 0; b < buckets && b < INDEXMAXBUCKETS; ++b)
        if (e.k[b] >= static_cast<uint32_t>(bpp)) return false;
    return true;
}

// Sets the coder (built and started) to the state of `e` (startable).
inline void setstate(Coder& coder, const IndexEntry& e) {
    UpdateSchedule& s = coder.schedule;
    s.wmi = static_cast<int32_t>(e.wmi);
    selecttrigger(s, coder.params, s.wmi);
    s.randpos = e.randpos;
    s.wmileft = e.wmileft;
    s.waitleft = e.waitleft;
    ContextModel& m = coder.model;
    for (uint32_t b = 0; b < m.buckets; ++b) {
        Bucket& bucket = m.bucketrecords[b];
        bucket.k = static_cast<int32_t>(e.k[b]);
        for (int j = 0; j < coder.bpp; ++j) bucket.counters[j] = e.counters[b][j];
        setbucketentries(m.kindex, bucket, coder.tables.kentries[e.k[b]]);
    }
}

// How a decoding on several threads went with a band index.
struct IndexUse {
    bool looked = false;              // a decoding that could use an index found one
    bool valid = false;               // and it was whole and valid
    uint32_t rows = 0;                // B, rows per band
    uint32_t unmatched = UINT32_MAX;  // the first band whose entry did not match, if any
    uint32_t setaside = 0;            // entries that did not match
    bool toolong = false;             // valid, but its bands too long to hold on threads: not used
};

// A stream with a band index, for the decoder: the index, the stream where
// it lies, read anywhere from several threads at once (InStream::peek, from
// the stream's first byte), `length` bytes long; what use the decoding made
// of the index goes to `use`, when not null.
struct IndexedStream {
    const BandIndex* index = nullptr;
    InStream* in = nullptr;
    uint64_t length = 0;
    IndexUse* use = nullptr;
};

// The entries a writer keeps while coding, for rows every `spacing` rows,
// and the index it makes of some of them once the stream's length is known.
class BandIndexWriter {
public:
    // At most 256 rows are kept in mind; the index takes some of them.
    explicit BandIndexWriter(const Geometry& g)
        : height_(static_cast<uint32_t>(std::max(g.height, 0))),
          spacing_(std::max<uint32_t>(1, (height_ + 255) / 256)),
          kept_(height_ > 0 ? (height_ - 1) / spacing_ : 0) {}

    // Whether the state at the start of `row` is wanted, and where it goes.
    bool wants(uint32_t row) const { return row > 0 && row % spacing_ == 0 && row / spacing_ <= kept_.size(); }
    void record(uint32_t row, const IndexEntry& e) { kept_[row / spacing_ - 1] = e; }
    // The entry kept for a wanted row, for stages that fill parts of it:
    // no two at once the same part.
    IndexEntry& at(uint32_t row) { return kept_[row / spacing_ - 1]; }
    // The stream's length, once it is written.
    void streamended(uint64_t bytes) { streambytes_ = bytes; }
    uint64_t streambytes() const { return streambytes_; }

    // The index for a stream of `streambytes` bytes: as many bands as its
    // entries fit in 0.5 % of the stream's bytes, at most 64, and at least 8
    // where the image has the rows; its bands of equal height.
    BandIndex make(uint64_t streambytes, int bpp, uint32_t buckets) const {
        BandIndex index;
        const auto count = static_cast<uint32_t>(kept_.size());
        if (count == 0) return index;
        const uint64_t fits = streambytes / 200 / indexentrysize(bpp, buckets);
        const auto wanted = static_cast<uint32_t>(std::clamp<uint64_t>(fits, 7, INDEXWRITTEN));
        const uint32_t step = (count + wanted - 1) / wanted;  // kept rows per band
        index.rows = step * spacing_;
        for (uint32_t i = step; i <= count; i += step) index.entries.push_back(kept_[i - 1]);
        return index;
    }

private:
    uint32_t height_;
    uint32_t spacing_;
    std::vector<IndexEntry> kept_;
    uint64_t streambytes_ = 0;
};

}  // namespace vorken
