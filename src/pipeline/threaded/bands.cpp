// Compression on several threads.
//
// The image is cut into bands of rows, and each band goes through five
// stages:
//
//   read         its rows from the source, checked (any order   band by band
//                from a source that reads anywhere: a regular
//                file, memory)
//   decorrelate  its rows into symbols, against the rows above,  any order
//                and the symbols at its update points gathered
//   model        the model pass over those symbols alone: the   band by band,
//                parameters at its start and the changes of k    in two lanes
//   code         the coding pass, into bits of its own           any order
//   write        its bits joined to the stream where the bands   band by band
//                before it ended, complete words written
//
// The model pass is the only part that depends on the bands before. Which
// pixels are update points (a few per cent of them at the default schedule)
// depends on the schedule alone, so the schedule is walked ahead, band by
// band, when each band is taken up; the worker that decorrelates the band
// gathers the symbols at its points while they are in its cache, and the
// model pass reads just those, in order. An update changes only the bucket
// of its context, so the buckets are shared out between two lanes, which
// run the model pass side by side, each over its own buckets' points; the
// coding pass takes the changes of both in column order. The stream is the
// one a single thread writes, bit for bit.
//
// Each of the W workers codes the next band whose model pass is done, or
// else takes up (reads and decorrelates) the next band; the ordered stages
// run on whichever worker makes their next band ready. Memory: 2W band
// buffers, each for at most 64 KB of samples and 16 (byte rows) or 20 bytes
// a sample (most of it room for the worst case, never written), whatever the
// image's height.
//
// A run that fails (input cut short, a sample out of range, output refused)
// fails at the first such row, as one thread would: every row before it is
// coded and written, nothing after it.
#include "pipeline/threaded/bands.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "common/limits.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/bandstate.hpp"
#include "pipeline/rowloops.hpp"
#include "pipeline/threaded/threads.hpp"

namespace vorken {

namespace {

// Writes bytes of the stream or fails.
void writestream(OutStream& out, const void* bytes, std::size_t n) {
    if (n != 0 && out.write(bytes, n) != n) errorexit("error writting compressed pixels to outfile", EXIT_CODING);
}

// The stream as written so far: complete words, then `carrybits` (0..31)
// more, at the top of `carry`.
struct StreamTail {
    uint32_t carry = 0;
    uint32_t carrybits = 0;

    // Joins `bits` bits at `at` (most significant first, followed by at
    // least 8 readable bytes that hold zeros past the bits) to the stream,
    // in place: they move down behind the carry, and the complete words
    // from `at` on are the next to write. Returns their bytes.
    std::size_t join(uint8_t* at, uint64_t bits) {
        const uint64_t total = carrybits + bits;
        const std::size_t words = static_cast<std::size_t>(total / 32);
        const uint32_t s = carrybits;
        // Eight bytes at a time, each read before it is overwritten; one
        // word more than is written, for the new carry.
        uint64_t before = uint64_t{carry} << 32;
        const std::size_t chunks = (words + 2) / 2;
        for (std::size_t i = 0; i < chunks; ++i) {
            const uint64_t w = loadbe64(at + 8 * i);
            const uint64_t shifted = s == 0 ? w : before | (w >> s);
            before = s == 0 ? 0 : w << (64 - s);
            storebe64(at + 8 * i, shifted);
        }
        carrybits = static_cast<uint32_t>(total % 32);
        carry = carrybits == 0 ? 0 : loadbe32(at + 4 * words);
        return 4 * words;
    }
};

// The buffers one worker carries a band through, carved from one block.
template <typename T>
struct Band {
    // The band's symbols and samples share one block of 2 + height rows.
    // Row i's symbols go one row in front of the samples of the row above
    // it, over the samples of row i - 2, which only row i - 1 needed: a
    // band touches fewer pages, and faulting them in and releasing them is
    // a large part of a short threaded run.
    T* symbols;                // height rows, from the block's first row
    T* samples;                // 1 + height rows, from its second: the row above the band, then its rows
    uint8_t* filerow;          // the source's, when it needs one
    const T** rows;            // where each row's samples are: the row above, then the band's
    ParameterChange* changes;  // per lane, in row order: at most one per update point, and one more
    uint32_t* changecount[2];  // per lane and row
    uint32_t* rowpoints;       // per row, the update points up to its end
    uint32_t* laneend[2];      // per lane and row, the lane's points up to the row's end
    uint32_t* context;         // the context of each row's first symbol
    KIndex* kindex;            // the parameters at the band's start
    uint8_t* bits;             // the coded band, then zeros
    // The update points, as offsets from the band's first sample (a band
    // holds at most 64K samples). Per point of a lane, its number and its
    // context and symbol: lane 0's from the front, lane 1's from the back.
    uint16_t* points;
    uint16_t* lanepoint;
    T* pairs;
    uint32_t pointcount = 0;
    uint32_t front = 0;  // lane 0's points
    // The halving threshold from point `at` on; it changes only where the
    // frequency index steps.
    struct Threshold {
        uint32_t at, value;
    };
    Threshold thresholds[MAXwmimax + 2];
    uint32_t thresholdcount = 0;
    uint64_t bitcount = 0;
    std::size_t joinedbytes = 0;  // joined to the stream, to write from `bits`
    uint32_t first = 0;        // the band's first row
    uint32_t read = 0;         // rows read, their samples in range
    uint32_t lanecoded[2] = {};  // rows that went through each lane of the model pass
    uint32_t coded = 0;        // rows coded: those both lanes went through

    static std::size_t round(std::size_t n) { return (n + 127) & ~std::size_t{127}; }
    static std::size_t bitbytes(std::size_t width, uint32_t height) { return height * (4 * width) + 16; }
    // The bytes a band's buffers take.
    static std::size_t bytes(std::size_t width, uint32_t height, std::size_t filebytes) {
        Band measured;
        return measured.carve(nullptr, width, height, filebytes);
    }
    Band(uint8_t* at, std::size_t width, uint32_t height, std::size_t filebytes) {
        carve(at, width, height, filebytes);
    }

private:
    Band() = default;
    // Carves the buffers from the block at `at`, or with `at` null only
    // counts what they take: the one list of them. Returns the bytes taken.
    std::size_t carve(uint8_t* at, std::size_t width, uint32_t height, std::size_t filebytes) {
        std::size_t used = 0;
        auto take = [&](std::size_t n) {
            uint8_t* here = at == nullptr ? nullptr : at + used;
            used += round(n);
            return here;
        };
        const std::size_t area = height * width;
        symbols = reinterpret_cast<T*>(take((2 + height) * width * sizeof(T)));
        samples = symbols == nullptr ? nullptr : symbols + width;
        filerow = take(filebytes);
        rows = reinterpret_cast<const T**>(take((1 + height) * sizeof(T*)));
        changes = reinterpret_cast<ParameterChange*>(take((area + 1) * sizeof(ParameterChange)));
        for (auto& count : changecount) count = reinterpret_cast<uint32_t*>(take(height * sizeof(uint32_t)));
        rowpoints = reinterpret_cast<uint32_t*>(take(height * sizeof(uint32_t)));
        for (auto& end : laneend) end = reinterpret_cast<uint32_t*>(take(height * sizeof(uint32_t)));
        context = reinterpret_cast<uint32_t*>(take(height * sizeof(uint32_t)));
        kindex = reinterpret_cast<KIndex*>(take(sizeof(KIndex)));
        bits = take(bitbytes(width, height));
        points = reinterpret_cast<uint16_t*>(take(area * sizeof(uint16_t)));
        lanepoint = reinterpret_cast<uint16_t*>(take(area * sizeof(uint16_t)));
        pairs = reinterpret_cast<T*>(take(2 * area * sizeof(T)));
        return used;
    }
};

// Bands of at most 64 KB of samples, whatever their type: a 16-bit band of
// as many samples touches twice the memory, and faulting its pages in and
// unmapping them costs more than the longer band saves (bench/README.md).
template <typename T>
constexpr std::size_t bandsamples = 65536 / sizeof(T);

// Rows per band: at most bandsamples samples, and enough bands for every
// worker to carry several.
template <typename T>
uint32_t bandrows(std::size_t width, uint32_t height, uint32_t workers) {
    return static_cast<uint32_t>(std::clamp<std::size_t>(
        std::min<std::size_t>(bandsamples<T> / std::max<std::size_t>(width, 1),
                              (height + 4 * workers - 1) / (4 * workers)),
        1, height));
}

// One banded compression. Each worker runs work(); the stages that take
// bands in order run on the workers that offer them.
template <typename T>
class BandCompressor {
public:
    BandCompressor(const Geometry& g, const Params& p, RowSource<T>& source, OutStream& out, int threads,
                   BandIndexWriter* index)
        : source_(source),
          index_(index),
          out_(out),
          width_(static_cast<std::size_t>(g.width)),
          height_(static_cast<uint32_t>(g.height)),
          bpp_(g.bpp),
          params_(p),
          workers_(static_cast<uint32_t>(threads)),
          B_(bandrows<T>(width_, height_, workers_)),
          bands_((height_ + B_ - 1) / B_),
          N_(2 * workers_),
          folds_(makefoldtables<T>(g.bpp)),
          decorrelation_(static_cast<uint32_t>(g.width), g.bpp, p.pred, folds_),
          coder_(registry_, g.bpp, p),
          lanecoder_(registry_, g.bpp, p),
          failure_(height_),
          reading_(progress_),
          walking_(progress_),
          join_(progress_),
          write_(progress_),
          model_{OrderedStage(progress_), OrderedStage(progress_)},
          toread_(waitlist()),
          towalk_(waitlist()),
          decorrelated_(waitlist()),
          coded_(waitlist()),
          joined_(waitlist()) {
        statinit(coder_);
        statinit(lanecoder_);
        ahead_ = coder_.schedule;
        buckets_ = coder_.model.buckets;
        const std::size_t perband = Band<T>::bytes(width_, B_, source_.filerowbytes());
        block_ = detail::takeblock(registry_, N_ * perband, "error compressedrow buffer allocation");
        auto* const base = block_.get<uint8_t>();
        buffers_.reserve(N_);
        for (uint32_t n = 0; n < N_; ++n)
            buffers_.emplace_back(base + n * perband, width_, B_, source_.filerowbytes());
    }

    // Codes and writes every band, then the stream's last bytes.
    void run() {
        // Workers on threads of their own, and this one; as many as can be
        // had, and no more than there are bands. They start once all are
        // created (the gate opens before the workers are joined).
        StartGate gate;
        auto work = [this] { this->work(); };
        auto workers = startworkers(std::max(std::min(workers_, bands_), 1u) - 1, work, gate);
        gate.open();
        work();
        for (auto& worker : workers) worker->join();
        for (auto& worker : workers)
            if (worker->failure()) std::rethrow_exception(worker->failure());
        failure_.rethrow();
        if (source_.anyrow()) source_.consumed(height_);
        if (tail_.carrybits != 0) {
            uint8_t last[4];
            storebe32(last, tail_.carry);
            writestream(out_, last, (tail_.carrybits + 7) >> 3);
        }
        if (index_ != nullptr) index_->streamended((joinedbits_ + 7) / 8);
        statfree(lanecoder_);
        statfree(coder_);
    }

private:
    using WaitList = std::unique_ptr<std::atomic<uint32_t>[]>;

    // Per buffer, the band in it that waits for a stage; none at first.
    WaitList waitlist() const {
        WaitList list(new std::atomic<uint32_t>[N_]);
        for (uint32_t n = 0; n < N_; ++n) list[n] = UINT32_MAX;
        return list;
    }
    // Whether band m waits in `list`.
    auto waiting(const WaitList& list) const {
        return [&list, this](uint32_t m) { return m < bands_ && list[m % N_].load() == m; };
    }
    Band<T>& buffer(uint32_t m) { return buffers_[m % N_]; }

    void checkrange(const T* row) const { detail::checkrange(row, static_cast<uint32_t>(width_), bpp_); }

    // Rows band.first - 1 (for all but the first band) to the band's last,
    // straight from where they lie: no band waits for another to read.
    void readanywhere(Band<T>& band, uint32_t rows) {
        const uint32_t from = band.first == 0 ? 0 : band.first - 1;
        const uint32_t withabove = band.first - from;
        T* const scratch = band.samples + (1 - withabove) * width_;
        const T** const at = band.rows + (1 - withabove);
        band.rows[0] = band.samples;
        uint32_t done = 0;
        try {
            source_.rowsat(from, rows + withabove, scratch, band.filerow, at, done);
        } catch (...) {
            failure_.record(from + done, std::current_exception());
        }
        // The row above is checked by the band it belongs to.
        for (uint32_t i = withabove; i < done; ++i) {
            if (!failure_.guard(from + i, [&] { checkrange(at[i]); })) break;
            band.read = i + 1 - withabove;
        }
    }

    // Band m's rows from a source that reads in order, after band m - 1's.
    void readinorder(uint32_t m) {
        Band<T>& band = buffer(m);
        const uint32_t rows = std::min(B_, height_ - band.first);
        if (band.first >= failure_.limit()) return;
        if (above_ != nullptr) std::memcpy(band.samples, above_, width_ * sizeof(T));
        band.rows[0] = band.samples;
        for (uint32_t i = 0; i < rows && band.first + i < failure_.limit(); ++i) {
            T* scratch = band.samples + (1 + i) * width_;
            if (!failure_.guard(band.first + i, [&] {
                    const T* row = source_.next(scratch, band.filerow);
                    checkrange(row);
                    band.rows[1 + i] = row;
                }))
                break;
            band.read = i + 1;
        }
        if (band.read > 0) above_ = band.rows[band.read];
    }

    // The schedule walked ahead of the model pass, an ordered stage: the
    // update points of band m into its buffer (which is free once the band
    // is taken up), after those of band m - 1.
    void walkband(uint32_t m) {
        Band<T>& band = buffer(m);
        const uint32_t rows = std::min(B_, height_ - m * B_);
        uint32_t n = 0;
        band.thresholdcount = 0;
        for (uint32_t i = 0; i < rows; ++i) {
            // An index's entry takes the schedule where the row begins.
            if (index_ != nullptr && index_->wants(m * B_ + i)) {
                IndexEntry& e = index_->at(m * B_ + i);
                e.wmi = static_cast<uint32_t>(ahead_.wmi);
                e.randpos = ahead_.randpos & 255;
                e.wmileft = ahead_.wmileft;
                e.waitleft = ahead_.waitleft;
            }
            uint32_t pos = 0;
            const auto rowstart = static_cast<uint32_t>(i * width_);
            walkupdatepoints(ahead_, params_, pos, static_cast<uint32_t>(width_), [&](uint32_t column, uint32_t t) {
                if (band.thresholdcount == 0 || band.thresholds[band.thresholdcount - 1].value != t)
                    band.thresholds[band.thresholdcount++] = {n, t};
                band.points[n++] = static_cast<uint16_t>(rowstart + column);
                return false;
            });
            band.rowpoints[i] = n;
        }
        band.pointcount = n;
    }

    // The model pass runs in two lanes, each an ordered stage of its own:
    // an update changes only its own bucket, so the buckets below `split_`
    // can learn on one thread while the others learn on another. Where the
    // line falls changes nothing in the stream; the first band to be
    // gathered draws it, so that each lane takes about half its points.
    uint32_t bucketindex(uint32_t context) const {
        return static_cast<uint32_t>(detail::bucketof<T>(coder_.model, context) - coder_.model.bucketrecords);
    }
    void drawsplit(const Band<T>& band) {
        uint32_t counts[256] = {};
        uint32_t all = 0;
        for (uint32_t n = 0; n < band.rowpoints[band.read - 1]; ++n)
            if (band.points[n] > 0) {
                ++counts[bucketindex(band.symbols[band.points[n] - 1])];
                ++all;
            }
        uint32_t below = 0, line = 0;
        for (; line < buckets_ && 2 * (below + counts[line]) <= all + counts[line]; ++line) below += counts[line];
        split_.store(line);
    }

    // The context and the symbol at each update point of the band's rows
    // read, put in its lane. The band's first sample has the band before's
    // first row's first symbol as context, which the model pass knows: a
    // point there is left to it.
    void gather(Band<T>& band) {
        if (band.read == 0) return;
        std::call_once(splitting_, [&] { drawsplit(band); });
        const uint32_t line = split_.load();
        uint32_t n = 0, front = 0, back = band.pointcount;
        for (uint32_t i = 0; i < band.read; ++i) {
            const T* row = band.symbols + i * width_;
            const auto rowstart = static_cast<uint32_t>(i * width_);
            const T first = i == 0 ? T{0} : row[-static_cast<std::ptrdiff_t>(width_)];
            if (i == 0 && n < band.rowpoints[0] && band.points[0] == 0) ++n;
            for (; n < band.rowpoints[i]; ++n) {
                const uint32_t column = band.points[n] - rowstart;
                const T context = column == 0 ? first : row[column - 1];
                const uint32_t lane = bucketindex(context) >= line;
                const uint32_t slot = lane ? back - 1 : front;
                front += 1 - lane;
                back -= lane;
                band.lanepoint[slot] = static_cast<uint16_t>(n);
                band.pairs[2 * slot] = context;
                band.pairs[2 * slot + 1] = row[column];
            }
            band.laneend[0][i] = front;
            band.laneend[1][i] = band.pointcount - back;
        }
        band.front = front;
    }

    // Lane `lane` of band m's model pass: the parameters of its buckets at
    // the band's start and their changes of k. Each lane follows the first
    // symbol of each row, the next row's first context, on its own.
    void modellane(uint32_t m, uint32_t lane) {
        Band<T>& band = buffer(m);
        const uint32_t limit = failure_.limit();
        const uint32_t rows = limit > band.first ? std::min(band.read, limit - band.first) : 0;
        band.lanecoded[lane] = rows;
        Coder& lanemodel = lane == 0 ? coder_ : lanecoder_;
        const Bucket* records = lanemodel.model.bucketrecords;
        const uint32_t line = split_.load();
        for (uint32_t b = lane == 0 ? 0 : line; b < (lane == 0 ? line : buckets_); ++b)
            copybucketentries(*band.kindex, lanemodel.model.kindex, records[b]);
        uint32_t& context = lanecontext_[lane];
        ParameterChange* changes = band.changes + (lane == 0 ? 0 : band.front + 1);
        uint32_t count = 0;  // the row's changes so far
        auto learnat = [&](uint32_t c, uint32_t v, uint32_t t, uint32_t column) {
            if (learn<T>(lanemodel, c, v, t, column, changes[count]))
                applychange(lanemodel.model, lanemodel.tables, lanemodel.model.kindex, changes[count++]);
        };
        uint32_t k = 0, next = 0, threshold = 0;
        for (uint32_t i = 0; i < rows; ++i) {
            if (lane == 0) band.context[i] = context;
            // An index's entry takes this lane's buckets, and the context,
            // where the row begins.
            if (index_ != nullptr && index_->wants(band.first + i)) {
                IndexEntry& e = index_->at(band.first + i);
                if (lane == 0) e.context = context;
                for (uint32_t b = lane == 0 ? 0 : line; b < (lane == 0 ? line : buckets_); ++b) {
                    e.k[b] = static_cast<uint32_t>(records[b].k);
                    for (int j = 0; j < bpp_; ++j) e.counters[b][j] = records[b].counters[j];
                }
            }
            const auto rowstart = static_cast<uint32_t>(i * width_);
            count = 0;
            if (i == 0 && band.pointcount > 0 && band.points[0] == 0 && (bucketindex(context) >= line) == lane)
                learnat(context, band.symbols[0], band.thresholds[0].value, 0);
            for (const uint32_t end = band.laneend[lane][i]; k < end; ++k) {
                const uint32_t slot = lane == 0 ? k : band.pointcount - 1 - k;
                const uint32_t n = band.lanepoint[slot];
                while (next < band.thresholdcount && band.thresholds[next].at <= n)
                    threshold = band.thresholds[next++].value;
                learnat(band.pairs[2 * slot], band.pairs[2 * slot + 1], threshold, band.points[n] - rowstart);
            }
            band.changecount[lane][i] = count;
            changes += count;
            if (width_ > 0) context = band.symbols[rowstart];
        }
    }

    // Band m's bits joined to the stream, then written: two ordered stages,
    // so that one band's bits move into place while the band before is
    // written, and the workers that wait for free buffers wait less.
    bool towrite(const Band<T>& band) const {
        return band.coded > 0 && band.first + band.coded <= failure_.limit();
    }
    void joinband(uint32_t m) {
        Band<T>& band = buffer(m);
        band.joinedbytes = 0;
        if (towrite(band)) {
            if (index_ != nullptr)
                for (uint32_t i = 0; i < band.coded; ++i)
                    if (index_->wants(band.first + i)) index_->at(band.first + i).bit += joinedbits_;
            band.joinedbytes = tail_.join(band.bits, band.bitcount);
            joinedbits_ += band.bitcount;
        }
        joined_[m % N_].store(m);
    }
    void writeband(uint32_t m) {
        Band<T>& band = buffer(m);
        if (band.joinedbytes > 0 && towrite(band))
            failure_.guard(band.first, [&] { writestream(out_, band.bits, band.joinedbytes); });
    }

    // Until band j is through `stage`.
    void awaitband(const OrderedStage& stage, uint32_t j) {
        for (uint32_t seen = progress_.count(); stage.done.count() <= j; seen = progress_.count())
            progress_.await(seen + 1);
    }

    // Takes band j up: its rows read and decorrelated, then offered to the
    // model pass. Its update points are walked meanwhile, on this thread or
    // on the one walking the bands before it.
    void take(uint32_t j) {
        Band<T>& band = buffer(j);
        band.first = j * B_;
        band.read = 0;
        towalk_[j % N_].store(j);
        auto walk = [this](uint32_t m) { walkband(m); };
        walking_.offer(waiting(towalk_), walk);
        if (source_.anyrow()) {
            if (band.first < failure_.limit()) readanywhere(band, std::min(B_, height_ - band.first));
        } else {
            toread_[j % N_].store(j);
            auto read = [this](uint32_t m) { readinorder(m); };
            reading_.offer(waiting(toread_), read);
            awaitband(reading_, j);
        }
        for (uint32_t i = 0; i < band.read; ++i)
            decorrelaterow(decorrelation_, band.rows[i], band.rows[1 + i], static_cast<int>(band.first + i),
                           band.symbols + i * width_);
        awaitband(walking_, j);
        gather(band);
        decorrelated_[j % N_].store(j);
        auto lane0 = [this](uint32_t m) { modellane(m, 0); };
        auto lane1 = [this](uint32_t m) { modellane(m, 1); };
        model_[0].offer(waiting(decorrelated_), lane0);
        model_[1].offer(waiting(decorrelated_), lane1);
    }

    // Codes band j, whose model pass is done, then offers it to be written.
    void code(uint32_t j) {
        Band<T>& band = buffer(j);
        detail::WordPacker pk{0, 0, band.bits};
        band.coded = std::min(band.lanecoded[0], band.lanecoded[1]);
        // Each row's changes from the two lanes, in column order, a batch at
        // a time: a full batch is coded up to its last change, the last one
        // to the row's end.
        const ParameterChange* lanes[2] = {band.changes, band.changes + band.front + 1};
        constexpr uint32_t batchsize = 64;
        ParameterChange batch[batchsize];
        for (uint32_t i = 0; i < band.coded; ++i) {
            // An index's entry takes where the row's bits begin in the
            // band's; the join adds where the band's begin.
            if (index_ != nullptr && index_->wants(band.first + i))
                index_->at(band.first + i).bit = static_cast<uint64_t>(pk.out - band.bits) * 8 + pk.nbits;
            const T* row = band.symbols + i * width_;
            uint32_t left[2] = {band.changecount[0][i], band.changecount[1][i]};
            for (uint32_t from = 0;;) {
                uint32_t count = 0;
                for (; count < batchsize && left[0] + left[1] > 0; ++count) {
                    const uint32_t lane =
                        left[0] == 0 || (left[1] > 0 && lanes[1]->column < lanes[0]->column) ? 1 : 0;
                    batch[count] = *lanes[lane]++;
                    --left[lane];
                }
                const uint32_t to = count == batchsize ? batch[count - 1].column + 1u : static_cast<uint32_t>(width_);
                codingpass<T>(coder_, *band.kindex, band.context[i], row, from, to, {batch, count}, pk);
                if (to == width_) break;
                from = to;
            }
        }
        band.bitcount = static_cast<uint64_t>(pk.out - band.bits) * 8 + pk.nbits;
        // The partial word, then zeros for the join to read.
        storebe32(pk.out, pk.nbits > 0 ? static_cast<uint32_t>(pk.acc << (32 - pk.nbits)) : 0);
        std::memset(pk.out + 4, 0, 8);
        coded_[j % N_].store(j);
        auto joinrun = [this](uint32_t m) { joinband(m); };
        auto writerun = [this](uint32_t m) { writeband(m); };
        join_.offer(waiting(coded_), joinrun);
        write_.offer(waiting(joined_), writerun);
    }

    // A worker codes the next band whose model pass is done, else takes up
    // the next band once its buffer is free, else waits for either; it is
    // done when every band is taken up and coded.
    void work() {
        for (;;) {
            const uint32_t seen = progress_.count();
            uint32_t j = nextcode_.load();
            if (j < bands_ && model_[0].done.count() > j && model_[1].done.count() > j) {
                if (nextcode_.compare_exchange_weak(j, j + 1)) code(j);
                continue;
            }
            uint32_t t = nexttake_.load();
            if (t < bands_ && (t < N_ || write_.done.count() > t - N_)) {
                if (nexttake_.compare_exchange_weak(t, t + 1)) take(t);
                continue;
            }
            if (j >= bands_ && t >= bands_) return;
            progress_.await(seen + 1);
        }
    }

    RowSource<T>& source_;
    BandIndexWriter* index_;  // the entries' parts go there as the stages reach their rows
    OutStream& out_;
    const std::size_t width_;
    const uint32_t height_;
    const int bpp_;
    const Params params_;
    const uint32_t workers_;  // W
    // Rows per band, the bands, and the band buffers: twice as many as
    // workers, so that bands are read and decorrelated ahead of the model
    // pass. Band j lives in buffer j % N from the time it is taken up until
    // it is written; the band N after it waits for that.
    const uint32_t B_, bands_, N_;

    AlignedRegistry registry_;
    const FoldTables folds_;
    const Decorrelation<T> decorrelation_;
    Coder coder_;
    // Lane 1 of the model pass keeps its buckets in a model of its own, so
    // that the two lanes never write to the same cache lines.
    Coder lanecoder_;
    AlignedBlock block_;
    std::vector<Band<T>> buffers_;

    FirstFailure failure_;
    // Whatever lets a waiting worker go on (a band through a stage) counts here.
    RowCount progress_;
    OrderedStage reading_, walking_, join_, write_;
    OrderedStage model_[2];
    // The next band to take up (read and decorrelate) and to code.
    std::atomic<uint32_t> nexttake_{0}, nextcode_{0};
    // Per buffer: the band in it that is waiting to be read (from a source
    // that reads in order), to be walked, to go through the model pass, to
    // be joined to the stream, to be written.
    WaitList toread_, towalk_, decorrelated_, coded_, joined_;

    const T* above_ = nullptr;  // the last row read in order, for the band after it
    StreamTail tail_;
    uint64_t joinedbits_ = 0;   // the stream's bits so far
    UpdateSchedule ahead_;      // the schedule walked ahead of the model pass
    uint32_t buckets_ = 0;
    std::atomic<uint32_t> split_{0};
    std::once_flag splitting_;
    uint32_t lanecontext_[2] = {0, 0};
};

template <typename T>
void runbands(const Geometry& g, const Params& p, RowSource<T>& source, OutStream& out, int threads,
              BandIndexWriter*& index) {
    BandCompressor<T>(g, p, source, out, threads, index).run();
}

}  // namespace

void compressbands(const Geometry& g, const Params& p, RowSource<uint8_t>& source, OutStream& out, int threads,
                   BandIndexWriter* index) {
    runrowloop<runbands<uint8_t>>(g, p, source, out, threads, index);
}
void compressbands(const Geometry& g, const Params& p, RowSource<uint16_t>& source, OutStream& out, int threads,
                   BandIndexWriter* index) {
    runrowloop<runbands<uint16_t>>(g, p, source, out, threads, index);
}

}  // namespace vorken
