// Decompression on several threads of a stream with a band index
// (formats/bandindex.hpp).
//
// The image's bands, rows [jB, (j + 1)B), are decoded into symbols at once,
// each on a thread of its own: the first from the stream's start, each
// other from the state its index entry records. Their rows are restored as
// a wavefront, as many rows at a time as there are threads: a row restores
// a stretch of columns once the row above has restored them. The calling
// thread hands the rows on in order.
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
// bandslots), a ring of 2 * threads + 4 restored
// rows, and per thread a stream window and a restorer's room.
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
          ring_(2 * workers_ + 4),
          S_(std::max<std::size_t>(4 * std::size_t{width_} + 8, 65536)),
          buckets_(modelbuckets(g.bpp, p.evol)) {
        use_.looked = use_.valid = true;
        use_.rows = B_;
        symbols_ = std::make_unique<T[]>(std::size_t{slots_} * B_ * width_);
        slot_ = std::make_unique<Slot[]>(slots_);
        state_ = std::make_unique<std::atomic<uint32_t>[]>(bands_);
        for (uint32_t j = 0; j < bands_; ++j) state_[j] = idle;
        rows_ = std::make_unique<T[]>(std::size_t{ring_} * width_);
        progress_ = std::make_unique<Progress[]>(ring_);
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
    void decodeband(uint32_t j, const IndexEntry* start, bool fromtruth, AlignedRegistry& registry, uint8_t* window) {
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
            for (uint32_t i = 0; i < bandrows(j); ++i) {
                decoder->next(symbols + std::size_t{i} * width_, NoSink{});
                slot.rows = i + 1;
            }
            slot.end = decoder->state();
        } catch (...) {
            slot.failure = std::current_exception();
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
                    // The row above's columns up to `to` (its B and C): a
                    // stretch of the row above takes about as long as one
                    // of this row, so the wait is short, and spins.
                    const uint64_t wanted = (uint64_t{r - 1} << 32) | to;
                    uint64_t seen = above->load(std::memory_order_acquire);
                    for (uint32_t spin = 1; seen < wanted; ++spin) {
                        if (spin % 1024 == 0) std::this_thread::yield();
                        else relax();
                        seen = above->load(std::memory_order_acquire);
                    }
                    // Every column the row above has restored by now: it is
                    // mostly well ahead, and its lines, just written on
                    // another core, come over faster many at a time than a
                    // stretch at a time.
                    const auto ready = static_cast<uint32_t>(std::min<uint64_t>(seen & 0xFFFFFFFFu, width_));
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
        for (;;) {
            const uint32_t seen = progress.count();
            if (stop_.load()) return;
            uint32_t r = nextrow_.load();
            if (r < rowlimit_.load(std::memory_order_acquire) && ringfree(r)) {
                if (nextrow_.compare_exchange_weak(r, r + 1)) restorerow(r, room);
                continue;
            }
            uint32_t j = nextband_.load();
            if (j < bands_ && (j < slots_ || restored_.load() >= bandfirst(j - slots_) + bandrows(j - slots_))) {
                if (nextband_.compare_exchange_weak(j, j + 1)) {
                    state_[j].store(decoding);
                    const IndexEntry* start = j == 0 ? nullptr : &index_.entries[j - 1];
                    if (start == nullptr || startable(*start, g_.bpp, p_, buckets_, 8 * streamlength_)) {
                        decodeband(j, start, j == 0, registry, window.get<uint8_t>());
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
            if (restored_.load(std::memory_order_acquire) > r) {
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

    // Each on a cache line of its own: the threads write them at once.
    alignas(64) RowCount progress;  // every step of any thread
    alignas(64) std::atomic<bool> stop_{false};
    alignas(64) std::atomic<uint32_t> nextband_{0};
    alignas(64) std::atomic<uint32_t> nextrow_{0};
    alignas(64) std::atomic<uint32_t> rowlimit_{0};  // rows whose bands are taken
    alignas(64) std::atomic<uint32_t> restored_{0};  // rows restored, from the first on
    alignas(64) std::atomic<uint32_t> handed_{0};    // rows handed on
    uint32_t buckets_;
    uint64_t streambytes_ = 0;
    IndexUse use_;
};

}  // namespace vorken
