// Decompression on several threads of a stream with a band index
// (formats/bandindex.hpp).
//
// The image's bands, rows [jB, (j + 1)B), are decoded into symbols at once,
// each on a thread of its own: the first from the stream's start, each
// other from the state its index entry records. The first band, which
// every other row waits for, is restored as it is decoded. The others are
// restored as a wavefront of groups of eight rows (decorrelation/
// rowgroups.hpp), as many groups at a time as there are threads: a group
// restores a stretch of columns once the row above it has restored them.
// Where the sink takes rows converted in place (a PGM file), each row is
// converted on the thread that restored it, once no row below reads it any
// more, and the calling thread writes whole stretches of rows at once;
// else the calling thread hands the rows on one by one. Either way they go
// in order.
//
// A band's symbols are taken only once the band before it, itself taken,
// has ended exactly where the band's entry says it begins and in exactly
// the state the entry records. A band whose entry does not match (damaged,
// forged, from another file) is decoded again from where the band before it
// really ended, so the rows are always those one thread decodes, and a
// damaged stream fails at the row and with the message one thread's
// decoding meets; a hostile index costs at most one more decoding of the
// image. The bands taken from the index, and the first that was not, are
// told to the caller.
//
// Memory: threads + 2 bands of symbols (fewer where the bands are long,
// bandslots), a ring of 8 * (threads + 4) restored rows, and per thread a
// stream window, a restorer's room and a spare row.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "common/aligned.hpp"
#include "decorrelation/predictors.hpp"
#include "decorrelation/rowgroups.hpp"
#include "formats/bandindex.hpp"
#include "formats/streams.hpp"
#include "pipeline/bandstate.hpp"
#include "pipeline/rowdecoder.hpp"
#include "pipeline/rowio.hpp"
#include "pipeline/threaded/threads.hpp"

namespace vorken {

// A stream read where it lies, from `offset` on and no further than `end`,
// through InStream::peek of an input that reads anywhere.
class StreamSlice final : public InStream {
public:
    StreamSlice(InStream& in, uint64_t offset, uint64_t end) : in_(in), offset_(offset), end_(end) {}
    std::size_t read(void* dst, std::size_t n) override {
        const std::size_t take = offset_ >= end_ ? 0 : static_cast<std::size_t>(std::min<uint64_t>(n, end_ - offset_));
        const std::size_t got = take == 0 ? 0 : in_.peek(offset_, dst, take);
        offset_ += got;
        return got;
    }
    int getbyte() override {
        uint8_t b;
        return read(&b, 1) == 1 ? b : -1;
    }

private:
    InStream& in_;
    uint64_t offset_, end_;
};

template <typename T>
class IndexedDecoder {
public:
    // The bands of symbols a decoding on `threads` threads holds at once:
    // threads + 2, no more than there are bands, and no more than the
    // budget below allows; 0 when fewer than two fit, and the index is then
    // not used. The budget is a quarter of the image's samples or 16 MB,
    // whichever is more: an index of evenly spaced bands, a few per thread,
    // stays far within it, and one that claims a band of nearly the whole
    // image (which a file can do, its CRC made right) would otherwise make
    // the decoder hold several copies of the image.
    static uint32_t bandslots(const Geometry& g, const BandIndex& index, int threads) {
        const auto workers = static_cast<uint32_t>(std::max(threads, 2));
        const auto bands = static_cast<uint32_t>(index.entries.size()) + 1;
        const uint64_t band = uint64_t{index.rows} * static_cast<uint64_t>(g.width) * sizeof(T);
        const uint64_t image = static_cast<uint64_t>(g.height) * static_cast<uint64_t>(g.width) * sizeof(T);
        const uint64_t budget = std::max<uint64_t>(image / 4, uint64_t{16} << 20);
        const uint64_t fit = band == 0 ? bands : budget / band;
        const auto slots = static_cast<uint32_t>(std::min<uint64_t>({workers + 2, bands, fit}));
        return slots >= 2 ? slots : 0;
    }

    IndexedDecoder(const Geometry& g, const Params& p, const Decorrelation<T>& d, const BandIndex& index,
                   InStream& in, uint64_t streamlength, RowSink<T>& out, int threads)
        : g_(g),
          p_(p),
          d_(d),
          index_(index),
          in_(in),
          streamlength_(streamlength),
          out_(out),
          width_(static_cast<uint32_t>(g.width)),
          height_(static_cast<uint32_t>(g.height)),
          B_(index.rows),
          bands_(static_cast<uint32_t>(index.entries.size()) + 1),
          workers_(static_cast<uint32_t>(std::max(threads, 2))),
          slots_(bandslots(g, index, threads)),
          ring_(RowGroupRestorer<T, 8>::lanes * (workers_ + 4)),
          S_(std::max<std::size_t>(4 * std::size_t{width_} + 8, 65536)),
          buckets_(modelbuckets(g.bpp, p.evol)),
          inplace_(out.rowsinplace()),
          inlinefirst_(bandrows(0) + 1 < ring_) {
        use_.looked = use_.valid = true;
        use_.rows = B_;
        // Left as they come: every sample is written before it is read, and
        // the pages are first touched by the threads that write them, at
        // once, not here one after the other.
        symbols_ = std::unique_ptr<T[]>(new T[std::size_t{slots_} * B_ * width_]);
        slot_ = std::make_unique<Slot[]>(slots_);
        state_ = std::make_unique<std::atomic<uint32_t>[]>(bands_);
        for (uint32_t j = 0; j < bands_; ++j) state_[j] = idle;
        rows_ = std::unique_ptr<T[]>(new T[std::size_t{ring_} * width_]);
        progress_ = std::make_unique<Progress[]>(ring_);
        // The groups: row 0 alone (it predicts from no row above), then
        // eight rows at a time within each band, so that a group's rows are
        // taken together.
        groupfirst_.push_back(0);
        for (uint32_t j = 0; j < bands_; ++j) {
            const uint32_t end = bandfirst(j) + bandrows(j);
            for (uint32_t r = std::max(bandfirst(j), 1u); r < end; r += RowGroupRestorer<T, 8>::lanes)
                groupfirst_.push_back(r);
        }
        groupfirst_.push_back(height_);
        // Where the first band is restored as it is decoded, its groups are
        // skipped.
        if (inlinefirst_)
            nextgroup_.store(static_cast<uint32_t>(
                std::lower_bound(groupfirst_.begin(), groupfirst_.end(), bandrows(0)) - groupfirst_.begin()));
        filerow_.resize(out.filerowbytes());
    }

    // Decodes, restores and hands on every row; returns the stream's bytes.
    // Fails as decoding on one thread fails, once the rows before the
    // failing one are handed on.
    uint64_t run() {
        StartGate gate;
        auto work = [this] { this->work(); };
        auto workers = startworkers(workers_, work, gate);
        gate.open();
        std::exception_ptr failed;
        try {
            if (workers.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            supervise();
        } catch (...) {
            failed = std::current_exception();
        }
        stop_.store(true);
        progress.bump();
        for (auto& worker : workers) worker->join();
        if (failed) std::rethrow_exception(failed);
        for (auto& worker : workers)
            if (worker->failure()) std::rethrow_exception(worker->failure());
        return streambytes_;
    }

    const IndexUse& use() const { return use_; }

private:
    static constexpr uint32_t idle = 0, decoding = 1, decoded = 2, taken = 3;
    static constexpr uint32_t stretch = 256;  // columns a row restores before the row below may follow

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // A band's symbols, and how its decoding ended.
    struct Slot {
        IndexEntry end;             // the state after its last row decoded
        uint32_t rows = 0;          // rows decoded without failure
        std::exception_ptr failure;  // the failure at row `rows`, if any
        bool fromtruth = false;     // decoded from a state known to be right
    };

    uint32_t bandfirst(uint32_t j) const { return j * B_; }
    uint32_t bandrows(uint32_t j) const { return std::min(B_, height_ - bandfirst(j)); }
    T* bandsymbols(uint32_t j) const { return symbols_.get() + std::size_t{j % slots_} * B_ * width_; }
    T* ringrow(uint32_t r) const { return rows_.get() + std::size_t{r % ring_} * width_; }

    // Decodes band j into its slot, from `start` (null: the stream's start).
    // With `room`, the first band is also restored as it is decoded
    // (decodefirstband).
    void decodeband(uint32_t j, const IndexEntry* start, bool fromtruth, AlignedRegistry& registry, uint8_t* window,
                    int32_t* room = nullptr) {
        Slot& slot = slot_[j % slots_];
        slot.failure = nullptr;
        slot.rows = 0;
        slot.fromtruth = fromtruth;
        const uint64_t from = start == nullptr ? 0 : 4 * (start->bit / 32);
        StreamSlice stream(in_, from, streamlength_);
        try {
            std::optional<RowDecoder<T>> decoder;
            if (start == nullptr) decoder.emplace(registry, g_, p_, stream, window, S_);
            else decoder.emplace(registry, g_, p_, stream, window, S_, *start);
            T* const symbols = bandsymbols(j);
            if (j == 0 && room != nullptr) {
                decodefirstband(*decoder, symbols, room, slot);
            } else {
                for (uint32_t i = 0; i < bandrows(j); ++i) {
                    decoder->next(symbols + std::size_t{i} * width_, NoSink{});
                    slot.rows = i + 1;
                }
            }
            slot.end = decoder->state();
        } catch (...) {
            slot.failure = std::current_exception();
        }
    }

    // The first band, which every row waits for and which no index entry
    // can change, is restored as it is decoded, on one thread as one
    // thread decodes: its rows reach the output while the other bands are
    // still being decoded. Row i is told restored, and row i - 1 converted
    // in place, once row i is restored.
    void decodefirstband(RowDecoder<T>& decoder, T* symbols, int32_t* room, Slot& slot) {
        for (uint32_t i = 0; i < bandrows(0); ++i) {
            T* const cur = ringrow(i);
            withrowrestorer(d_, i == 0 ? cur : ringrow(i - 1), cur, static_cast<int>(i), room,
                            [&](auto restorer) { decoder.next(symbols + std::size_t{i} * width_, restorer); });
            slot.rows = i + 1;
            progress_[i % ring_].columns.store((uint64_t{i} << 32) | width_, std::memory_order_release);
            restored_.store(i + 1, std::memory_order_release);
            if (inplace_ && i > 0) {
                out_.inplace(ringrow(i - 1));
                settled_.store(i, std::memory_order_release);
            }
            progress.bump();
        }
    }

    // Restores row r, a stretch at a time behind the row above.
    void restorerow(uint32_t r, int32_t* room) {
        const uint32_t j = r / B_;
        const T* const symbols = bandsymbols(j) + std::size_t{r - bandfirst(j)} * width_;
        T* const cur = ringrow(r);
        const T* const prev = r == 0 ? nullptr : ringrow(r - 1);
        std::atomic<uint64_t>& mine = progress_[r % ring_].columns;
        std::atomic<uint64_t>* const above = r == 0 ? nullptr : &progress_[(r - 1) % ring_].columns;
        const uint64_t tag = uint64_t{r} << 32;
        mine.store(tag);
        withrowrestorer(d_, cur, static_cast<int>(r), room, [&](auto restorer) {
            uint32_t terms = 0;  // the columns whose terms of the row above are taken
            for (uint32_t c = 0; c < width_;) {
                const uint32_t to = std::min(width_, c + stretch);
                if (above != nullptr && terms < to) {
                    // The row above's columns up to `to` (its B and C), and
                    // every column the row above has restored by now: it is
                    // mostly well ahead, and its lines, just written on
                    // another core, come over faster many at a time than a
                    // stretch at a time.
                    const uint32_t ready = awaitcolumns(*above, r - 1, to);
                    restorer.above(prev, terms, ready);
                    terms = ready;
                }
                for (; c < to; ++c) restorer.put(c, symbols[c]);
                mine.store(tag | to, std::memory_order_release);
            }
        });
        // Rows finish in order (each waits for the one above), but the
        // stores of two of them may come the other way round.
        for (uint32_t done = restored_.load(); done < r + 1 && !restored_.compare_exchange_weak(done, r + 1);) {
        }
        progress.bump();
    }

    // Restores rows [first, end) of a group: eight rows side by side where
    // the predictor reads the row above, else (or for row 0) row by row.
    void restoregroup(uint32_t first, uint32_t end, int32_t* room, T* spare) {
        if (first == 0 || end - first == 1 || d_.pred < 2) {
            for (uint32_t r = first; r < end; ++r) restorerow(r, room);
            settle(first, end);
            return;
        }
        const uint32_t n = end - first;
        const T* symbols[RowGroupRestorer<T, 8>::lanes];
        T* rows[RowGroupRestorer<T, 8>::lanes];
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = first + i, j = r / B_;
            symbols[i] = bandsymbols(j) + std::size_t{r - bandfirst(j)} * width_;
            rows[i] = ringrow(r);
        }
        const T* const prev = ringrow(first - 1);
        std::atomic<uint64_t>& above = progress_[(first - 1) % ring_].columns;
        std::atomic<uint64_t>& last = progress_[(end - 1) % ring_].columns;
        // Only the group's last row is read below the group, so only its
        // progress is told.
        const uint64_t tag = uint64_t{end - 1} << 32;
        last.store(tag);
        detail::withpredictor(static_cast<int>(first), d_.pred, [&](auto p) {
            constexpr int P = decltype(p)::value;
            if constexpr (P >= 2) {
                RowGroupRestorer<T, P> group(d_, symbols, rows, n, spare);
                const uint32_t steps = group.steps();
                for (uint32_t t = 0; t < steps;) {
                    const uint32_t to = std::min(steps, t + stretch);
                    awaitcolumns(above, first - 1, std::min(to, width_));
                    group.take(prev, t, to);
                    t = to;
                    // The group's last row is n - 1 columns behind its first.
                    last.store(tag | (t >= n - 1 ? std::min(t - (n - 1), width_) : 0), std::memory_order_release);
                }
            }
        });
        for (uint32_t done = restored_.load(); done < end && !restored_.compare_exchange_weak(done, end);) {
        }
        progress.bump();
        settle(first, end);
    }

    // For a sink that takes rows in place: once rows [first, end) are
    // restored, rows [first - 1, end - 1) are read by no row below any more
    // (row end - 1 waits for the rows below it), and are converted here,
    // on the thread that restored most of them. They are told to the
    // supervisor in order, after the rows above.
    void settle(uint32_t first, uint32_t end) {
        if (!inplace_ || first == 0) return;
        for (uint32_t r = first - 1; r + 1 < end; ++r) out_.inplace(ringrow(r));
        while (settled_.load(std::memory_order_acquire) != first - 1 && !stop_.load()) relax();
        settled_.store(end - 1, std::memory_order_release);
        progress.bump();
    }

    // Waits until row r of the ring has restored `columns` columns; returns
    // the columns it has (at least those). The row above is restored at
    // about this row's pace, so the wait is short, and spins.
    uint32_t awaitcolumns(std::atomic<uint64_t>& row, uint32_t r, uint32_t columns) {
        const uint64_t wanted = (uint64_t{r} << 32) | columns;
        uint64_t seen = row.load(std::memory_order_acquire);
        for (uint32_t spin = 1; seen < wanted; ++spin) {
            if (spin % 1024 == 0) std::this_thread::yield();
            else relax();
            seen = row.load(std::memory_order_acquire);
        }
        return static_cast<uint32_t>(std::min<uint64_t>(seen & 0xFFFFFFFFu, width_));
    }

    // Whether ring row r may take its place: the row it replaces is handed
    // on, and the row after that, which read it, restored.
    bool ringfree(uint32_t r) const {
        return r < ring_ || (handed_.load(std::memory_order_acquire) > r - ring_ &&
                             restored_.load(std::memory_order_acquire) > r - ring_ + 1);
    }

    // A worker restores the next row when its band is taken and its ring row
    // free, else decodes the next band when a slot is free, else waits.
    void work() {
        AlignedRegistry registry;
        const AlignedBlock window = detail::takeblock(registry, S_, "error compressedrow buffer allocation");
        const AlignedBlock roomblock = detail::takeblock(registry, restoreroomsize(width_) * sizeof(int32_t),
                                                         "error decorelatedrow buffer allocation");
        int32_t* const room = roomblock.get<int32_t>();
        preparerestoreroom(room, d_);
        const AlignedBlock spareblock = detail::takeblock(registry, std::size_t{width_} * sizeof(T),
                                                          "error decorelatedrow buffer allocation");
        for (;;) {
            const uint32_t seen = progress.count();
            if (stop_.load()) return;
            uint32_t g = nextgroup_.load();
            const uint32_t limit = rowlimit_.load(std::memory_order_acquire);
            if (g + 1 < groupfirst_.size() && groupfirst_[g] < limit) {
                const uint32_t end = std::min(groupfirst_[g + 1], limit);
                if (ringfree(end - 1)) {
                    if (nextgroup_.compare_exchange_weak(g, g + 1))
                        restoregroup(groupfirst_[g], end, room, spareblock.get<T>());
                    continue;
                }
            }
            uint32_t j = nextband_.load();
            // A slot is free once its band is taken and restored (the first
            // band's rows are restored before it is taken).
            if (j < bands_ && (j < slots_ || (state_[j - slots_].load(std::memory_order_acquire) == taken &&
                                              restored_.load() >= bandfirst(j - slots_) + bandrows(j - slots_)))) {
                if (nextband_.compare_exchange_weak(j, j + 1)) {
                    state_[j].store(decoding);
                    const IndexEntry* start = j == 0 ? nullptr : &index_.entries[j - 1];
                    if (start == nullptr || startable(*start, g_.bpp, p_, buckets_, 8 * streamlength_)) {
                        decodeband(j, start, j == 0, registry, window.get<uint8_t>(),
                                   j == 0 && inlinefirst_ ? room : nullptr);
                    } else {
                        slot_[j % slots_].failure = nullptr;
                        slot_[j % slots_].rows = UINT32_MAX;  // not decoded
                    }
                    state_[j].store(decoded, std::memory_order_release);
                    progress.bump();
                }
                continue;
            }
            progress.await(seen + 1);
        }
    }

    // The calling thread: takes the bands in order, each once its entry has
    // matched the end of the band before (else it decodes it again from
    // there), and hands the rows on in order.
    void supervise() {
        AlignedRegistry registry;
        const AlignedBlock window = detail::takeblock(registry, S_, "error compressedrow buffer allocation");
        IndexEntry truth;  // where the band being taken up really begins
        uint32_t limit = height_;  // rows before the first failure
        std::exception_ptr failure;
        uint32_t j = 0;
        for (uint32_t r = 0; r < limit;) {
            const uint32_t seen = progress.count();
            if (j < bands_ && bandfirst(j) < limit && state_[j].load(std::memory_order_acquire) == decoded) {
                Slot& slot = slot_[j % slots_];
                const bool matched = slot.rows != UINT32_MAX && (j == 0 || index_.entries[j - 1] == truth);
                if (!matched) {
                    if (use_.unmatched == UINT32_MAX) use_.unmatched = j;
                    ++use_.setaside;
                    decodeband(j, &truth, true, registry, window.get<uint8_t>());
                }
                if (slot.failure) {
                    limit = bandfirst(j) + slot.rows;
                    failure = slot.failure;
                } else {
                    truth = slot.end;
                    if (j + 1 == bands_) streambytes_ = (slot.end.bit + 7) / 8;
                }
                state_[j].store(taken);
                rowlimit_.store(std::min(limit, bandfirst(j) + bandrows(j)), std::memory_order_release);
                progress.bump();
                ++j;
                continue;
            }
            if (inplace_) {
                // Whole stretches of the ring at once; the last row before
                // `limit`, which no row below reads, is converted here.
                const uint32_t ready = std::min(settled_.load(std::memory_order_acquire), limit);
                const uint32_t ringend = r + ring_ - r % ring_;  // the ring's rows run on to here
                uint32_t count = ready > r ? std::min(ready, ringend) - r : 0;
                if (count == 0 && r + 1 == limit && restored_.load(std::memory_order_acquire) > r) {
                    out_.inplace(ringrow(r));
                    count = 1;
                }
                if (count > 0) {
                    out_.putinplace(ringrow(r), count);
                    r += count;
                    handed_.store(r, std::memory_order_release);
                    progress.bump();
                    continue;
                }
            } else if (restored_.load(std::memory_order_acquire) > r) {
                T* const row = ringrow(r);
                T* const to = out_.target(row);
                if (to != row) std::memcpy(to, row, std::size_t{width_} * sizeof(T));
                out_.put(to, filerow_.data());
                handed_.store(++r, std::memory_order_release);
                progress.bump();
                continue;
            }
            progress.await(seen + 1);
        }
        if (failure) std::rethrow_exception(failure);
    }

    const Geometry& g_;
    const Params& p_;
    const Decorrelation<T>& d_;
    const BandIndex& index_;
    InStream& in_;
    const uint64_t streamlength_;
    RowSink<T>& out_;
    const uint32_t width_, height_, B_, bands_, workers_, slots_, ring_;
    const std::size_t S_;

    std::unique_ptr<T[]> symbols_;  // slots_ bands of symbols
    std::unique_ptr<Slot[]> slot_;
    std::unique_ptr<std::atomic<uint32_t>[]> state_;  // per band
    std::unique_ptr<T[]> rows_;                       // the ring of restored rows
    // Per ring row: the row in it (high half) and its columns restored,
    // each on a cache line of its own (the row below reads it while it is
    // written).
    struct alignas(64) Progress {
        std::atomic<uint64_t> columns{0};  // no column of row 0 yet
    };
    std::unique_ptr<Progress[]> progress_;
    std::vector<uint8_t> filerow_;
    std::vector<uint32_t> groupfirst_;  // each group's first row, then the height

    // Each on a cache line of its own: the threads write them at once.
    alignas(64) RowCount progress;  // every step of any thread
    alignas(64) std::atomic<bool> stop_{false};
    alignas(64) std::atomic<uint32_t> nextband_{0};
    alignas(64) std::atomic<uint32_t> nextgroup_{0};
    alignas(64) std::atomic<uint32_t> rowlimit_{0};  // rows whose bands are taken
    alignas(64) std::atomic<uint32_t> restored_{0};  // rows restored, from the first on
    alignas(64) std::atomic<uint32_t> handed_{0};    // rows handed on
    alignas(64) std::atomic<uint32_t> settled_{0};   // rows converted in place, from the first on
    uint32_t buckets_;
    const bool inplace_;      // the sink takes rows converted in place
    const bool inlinefirst_;  // the first band fits in the ring, and is restored as it is decoded
    uint64_t streambytes_ = 0;
    IndexUse use_;
};

}  // namespace vorken
