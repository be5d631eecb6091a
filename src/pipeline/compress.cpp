// Compression: rows of samples in, CDF bit stream out.
//
// Per row: take the samples, turn them into symbols against the row above,
// code the symbols, and write the row's complete 32-bit words. The partial
// word is carried to the start of the buffer for the next row; after the
// last row only the bytes that hold its bits are written.
//
// On several threads the image is cut into bands of rows, and each band
// goes through five stages:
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
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "coder/rowcoder.hpp"
#include "decorrelation/predictors.hpp"
#include "common/limits.hpp"
#include "common/errors.hpp"
#include "common/dispatch.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/threaded/threads.hpp"

namespace vorken {

namespace {

// True when every sample fits in `bpp` bits.
template <typename T>
bool samplesinrange(const T* row, uint32_t width, int bpp) {
    if (bpp == 8 * static_cast<int>(sizeof(T))) return true;
    T high = 0;
    for (uint32_t i = 0; i < width; ++i) high |= row[i];
    return (high >> bpp) == 0;
}

const char* const writefailure = "error writting compressed pixels to outfile";

// Writes bytes of the stream or fails.
void writestream(OutStream& out, const void* bytes, std::size_t n) {
    if (n != 0 && out.write(bytes, n) != n) errorexit(writefailure, EXIT_CODING);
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

template <typename T>
void compressrows(const Geometry& g, const Params& p, bool decoronly, RowSource<T>& source, OutStream& out) {
    const uint32_t width = static_cast<uint32_t>(g.width);
    AlignedRegistry registry;
    FoldTables folds;
    makefoldtables<T>(folds, g.bpp);
    Coder coder(registry, g.bpp, p);
    if (!decoronly) statinit(coder);

    // A row of codewords, at most 31 bits each, and the partial word carried in.
    const detail::PipelineRows<T> rows(registry, 4 * std::size_t{width} + 4, width, source.filerowbytes());
    uint8_t* const compressedrow = rows.compressedrow();
    T* const decorelatedrow = rows.decorelatedrow();
    T* const scratch[2] = {rows.currow(), rows.pervrow()};

    const T* prev = rows.pervrow();  // not read for row 0
    uint32_t context = 0;
    BitSink sink{compressedrow, 0, 0};
    for (int r = 0; r < g.height; ++r) {
        const T* cur = source.next(scratch[r & 1], rows.filerow());
        if (!samplesinrange(cur, width, g.bpp)) errorexit("pixel value out of range in infile", EXIT_CODING);

        decorrelaterow<T>(prev, cur, r, width, g.bpp, p.pred, decorelatedrow, folds);

        if (decoronly) {
            const std::size_t n = width * sizeof(T);
            if (out.write(decorelatedrow, n) != n)
                errorexit("error writting decorelated pixels to outfile", EXIT_CODING);
        } else {
            sink.bytes = 0;
            encoderow<T>(coder, context, decorelatedrow, width, sink);
            const auto n = static_cast<std::size_t>(sink.bytes);
            if (out.write(compressedrow, n) != n)
                errorexit("error writting compressed pixels to outfile", EXIT_CODING);
            if (sink.bits != 0) std::memmove(compressedrow, compressedrow + sink.bytes, 4);
        }
        if (width > 0) context = decorelatedrow[0];
        prev = cur;
    }

    if (!decoronly) {
        const std::size_t n = (sink.bits + 7) >> 3;
        if (sink.bits != 0 && out.write(compressedrow, n) != n)
            errorexit("error writting compressed pixels to outfile", EXIT_CODING);
        statfree(coder);
    }
}

// The buffers one worker carries a band through, carved from one block.
template <typename T>
struct Band {
    // The band's symbols and samples share one block of 2 + height rows.
    // Row i's symbols go one row in front of the samples of the row above
    // it, over the samples of row i - 2, which only row i - 1 needed: a
    // band touches a third fewer pages, and faulting them in and releasing
    // them is a large part of a short threaded run.
    T* symbols;                // height rows, from the block's first row
    T* samples;                // 1 + height rows, from its second: the row above the band, then its rows
    uint8_t* filerow;          // the source's, when it needs one
    const T** rows;            // where each row's samples are: the row above, then the band's
    ParameterChange* changes;  // per lane, in row order: at most one per update point, and one more
    uint32_t* changecount[2];  // per lane and row
    uint32_t* rowpoints;       // per row, the update points up to its end
    uint32_t* laneend[2];      // per lane and row, the lane's points up to the row's end
    uint32_t* context;         // the context of each row's first symbol
    uint16_t* kindex;          // the parameters at the band's start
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
        kindex = reinterpret_cast<uint16_t*>(take(KINDEXSIZE * sizeof(uint16_t)));
        bits = take(bitbytes(width, height));
        points = reinterpret_cast<uint16_t*>(take(area * sizeof(uint16_t)));
        lanepoint = reinterpret_cast<uint16_t*>(take(area * sizeof(uint16_t)));
        pairs = reinterpret_cast<T*>(take(2 * area * sizeof(T)));
        return used;
    }
};

// The first failure of a run, by row.
class FirstFailure {
public:
    explicit FirstFailure(uint32_t rows) : limit_(rows) {}
    // Rows from here on are not coded or written.
    uint32_t limit() const { return limit_.load(std::memory_order_acquire); }
    void record(uint32_t row, std::exception_ptr failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (row < limit_.load(std::memory_order_relaxed)) {
            limit_.store(row, std::memory_order_release);
            failure_ = failure;
        }
    }
    // Runs f and records its failure, if any, at `row`.
    template <typename F>
    bool guard(uint32_t row, F f) {
        try {
            f();
            return true;
        } catch (...) {
            record(row, std::current_exception());
            return false;
        }
    }
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    std::atomic<uint32_t> limit_;
    std::mutex mutex_;
    std::exception_ptr failure_;
};

// compressrows on `threads` threads (at least 2).
template <typename T>
void compressbands(const Geometry& g, const Params& p, RowSource<T>& source, OutStream& out, int threads) {
    const auto width = static_cast<std::size_t>(g.width);
    const auto height = static_cast<uint32_t>(g.height);
    const auto W = static_cast<uint32_t>(threads);
    // Bands of at most 64 KB of samples (64K byte samples, 32K 16-bit
    // ones: at 64K, the 16-bit bands' buffers touched so much more memory
    // that the page faults and the unmapping at the end cost about 6 % at
    // 8 threads), and enough of them for every worker to carry several;
    // twice as many buffers as workers, so that bands are read and
    // decorrelated ahead of the model pass.
    constexpr std::size_t bandsamples = 65536 / sizeof(T);
    const auto B = static_cast<uint32_t>(std::clamp<std::size_t>(
        std::min<std::size_t>(bandsamples / std::max<std::size_t>(width, 1), (height + 4 * W - 1) / (4 * W)), 1,
        height));
    const uint32_t bands = (height + B - 1) / B;
    const uint32_t N = 2 * W;

    AlignedRegistry registry;
    FoldTables folds;
    makefoldtables<T>(folds, g.bpp);
    Coder coder(registry, g.bpp, p);
    statinit(coder);
    // Lane 1 of the model pass (below) keeps its buckets in a model of its
    // own, so that the two lanes never write to the same cache lines.
    Coder lanecoder(registry, g.bpp, p);
    statinit(lanecoder);
    Coder* const lanecoders[2] = {&coder, &lanecoder};

    const std::size_t perband = Band<T>::bytes(width, B, source.filerowbytes());
    const AlignedBlock owner = detail::takeblock(registry, N * perband, "error compressedrow buffer allocation");
    auto* const base = owner.get<uint8_t>();
    // Band j lives in buffer j % N, from the time it is taken up until it is
    // written; the band N after it waits for that.
    std::vector<Band<T>> buffers;
    buffers.reserve(N);
    for (uint32_t n = 0; n < N; ++n) buffers.emplace_back(base + n * perband, width, B, source.filerowbytes());

    FirstFailure failure(height);
    // Whatever lets a waiting worker go on (a band through a stage) counts here.
    RowCount progress;
    OrderedStage reading(progress), walking(progress), join(progress), write(progress);
    OrderedStage model[2] = {OrderedStage(progress), OrderedStage(progress)};
    // The next band to take up (read and decorrelate) and to code.
    std::atomic<uint32_t> nexttake{0}, nextcode{0};
    // Per buffer: the band in it that is waiting to be read (from a source
    // that reads in order), to go through the model pass, to be joined to
    // the stream, to be written.
    const std::unique_ptr<std::atomic<uint32_t>[]> toread(new std::atomic<uint32_t>[N]);
    const std::unique_ptr<std::atomic<uint32_t>[]> towalk(new std::atomic<uint32_t>[N]);
    const std::unique_ptr<std::atomic<uint32_t>[]> decorrelated(new std::atomic<uint32_t>[N]);
    const std::unique_ptr<std::atomic<uint32_t>[]> coded(new std::atomic<uint32_t>[N]);
    const std::unique_ptr<std::atomic<uint32_t>[]> joined(new std::atomic<uint32_t>[N]);
    for (uint32_t n = 0; n < N; ++n) toread[n] = towalk[n] = decorrelated[n] = coded[n] = joined[n] = UINT32_MAX;
    auto waiting = [&](const std::unique_ptr<std::atomic<uint32_t>[]>& in) {
        return [&in, bands, N](uint32_t m) { return m < bands && in[m % N].load() == m; };
    };

    const T* above = nullptr;  // the last row read in order, for the band after it
    StreamTail tail;
    const std::size_t rowbytes = width * sizeof(T);

    auto checkrange = [&](const T* row) {
        if (!samplesinrange(row, static_cast<uint32_t>(width), g.bpp))
            errorexit("pixel value out of range in infile", EXIT_CODING);
    };
    // Rows band.first - 1 (for all but the first band) to the band's last,
    // straight from where they lie: no band waits for another to read.
    auto readanywhere = [&](Band<T>& band, uint32_t rows) {
        const uint32_t from = band.first == 0 ? 0 : band.first - 1;
        const uint32_t withabove = band.first - from;
        T* const scratch = band.samples + (1 - withabove) * width;
        const T** const at = band.rows + (1 - withabove);
        band.rows[0] = band.samples;
        uint32_t done = 0;
        try {
            source.rowsat(from, rows + withabove, scratch, band.filerow, at, done);
        } catch (...) {
            failure.record(from + done, std::current_exception());
        }
        // The row above is checked by the band it belongs to.
        for (uint32_t i = withabove; i < done; ++i) {
            if (!failure.guard(from + i, [&] { checkrange(at[i]); })) break;
            band.read = i + 1 - withabove;
        }
    };
    // Band m's rows from a source that reads in order, after band m - 1's.
    auto readinorder = [&](uint32_t m) {
        Band<T>& band = buffers[m % N];
        const uint32_t rows = std::min(B, height - band.first);
        if (band.first >= failure.limit()) return;
        if (above != nullptr) std::memcpy(band.samples, above, rowbytes);
        band.rows[0] = band.samples;
        for (uint32_t i = 0; i < rows && band.first + i < failure.limit(); ++i) {
            T* scratch = band.samples + (1 + i) * width;
            if (!failure.guard(band.first + i, [&] {
                    const T* row = source.next(scratch, band.filerow);
                    checkrange(row);
                    band.rows[1 + i] = row;
                }))
                break;
            band.read = i + 1;
        }
        if (band.read > 0) above = band.rows[band.read];
    };
    // The schedule walked ahead of the model pass, an ordered stage: the
    // update points of band m into its buffer (which is free once the band
    // is taken up), after those of band m - 1.
    UpdateSchedule ahead = coder.schedule;
    auto walkband = [&](uint32_t m) {
        Band<T>& band = buffers[m % N];
        const uint32_t rows = std::min(B, height - m * B);
        uint32_t n = 0;
        band.thresholdcount = 0;
        for (uint32_t i = 0; i < rows; ++i) {
            uint32_t pos = 0;
            const auto rowstart = static_cast<uint32_t>(i * width);
            walkupdatepoints(ahead, p, pos, static_cast<uint32_t>(width), [&](uint32_t column, uint32_t t) {
                if (band.thresholdcount == 0 || band.thresholds[band.thresholdcount - 1].value != t)
                    band.thresholds[band.thresholdcount++] = {n, t};
                band.points[n++] = static_cast<uint16_t>(rowstart + column);
                return false;
            });
            band.rowpoints[i] = n;
        }
        band.pointcount = n;
    };
    // The model pass runs in two lanes, each an ordered stage of its own:
    // an update changes only its own bucket, so the buckets below `split`
    // can learn on one thread while the others learn on another. Where the
    // line falls changes nothing in the stream; the first band to be
    // gathered draws it, so that each lane takes about half its points.
    const uint32_t buckets = coder.model.buckets;
    std::atomic<uint32_t> split{0};
    std::once_flag splitting;
    auto bucketindex = [&](uint32_t context) {
        return static_cast<uint32_t>(detail::bucketof<T>(coder.model, context) - coder.model.bucketrecords);
    };
    auto drawsplit = [&](const Band<T>& band) {
        uint32_t counts[256] = {};
        uint32_t all = 0;
        for (uint32_t n = 0; n < band.rowpoints[band.read - 1]; ++n)
            if (band.points[n] > 0) {
                ++counts[bucketindex(band.symbols[band.points[n] - 1])];
                ++all;
            }
        uint32_t below = 0, line = 0;
        for (; line < buckets && 2 * (below + counts[line]) <= all + counts[line]; ++line) below += counts[line];
        split.store(line);
    };
    // The context and the symbol at each update point of the band's rows
    // read, put in its lane. The band's first sample has the band before's
    // first row's first symbol as context, which the model pass knows: a
    // point there is left to it.
    auto gather = [&](Band<T>& band) {
        if (band.read == 0) return;
        std::call_once(splitting, drawsplit, band);
        const uint32_t line = split.load();
        uint32_t n = 0, front = 0, back = band.pointcount;
        for (uint32_t i = 0; i < band.read; ++i) {
            const T* row = band.symbols + i * width;
            const auto rowstart = static_cast<uint32_t>(i * width);
            const T first = i == 0 ? T{0} : row[-static_cast<std::ptrdiff_t>(width)];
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
    };
    // Lane `lane` of band m's model pass: the parameters of its buckets at
    // the band's start and their changes of k. Each lane follows the first
    // symbol of each row, the next row's first context, on its own.
    uint32_t lanecontext[2] = {0, 0};
    auto modellane = [&](uint32_t m, uint32_t lane) {
        Band<T>& band = buffers[m % N];
        const uint32_t limit = failure.limit();
        const uint32_t rows = limit > band.first ? std::min(band.read, limit - band.first) : 0;
        band.lanecoded[lane] = rows;
        Coder& lanemodel = *lanecoders[lane];
        const Bucket* records = lanemodel.model.bucketrecords;
        const uint32_t line = split.load();
        for (uint32_t b = lane == 0 ? 0 : line; b < (lane == 0 ? line : buckets); ++b)
            std::memcpy(band.kindex + records[b].firstindex, lanemodel.model.kindex + records[b].firstindex,
                        (records[b].lastindex - records[b].firstindex + 1u) * sizeof(uint16_t));
        uint32_t& context = lanecontext[lane];
        ParameterChange* changes = band.changes + (lane == 0 ? 0 : band.front + 1);
        uint32_t count = 0;  // the row's changes so far
        auto learnat = [&](uint32_t c, uint32_t v, uint32_t t, uint32_t column) {
            if (learn<T>(lanemodel, c, v, t, column, changes[count]))
                applychange(lanemodel.model, lanemodel.model.kindex, changes[count++]);
        };
        uint32_t k = 0, next = 0, threshold = 0;
        for (uint32_t i = 0; i < rows; ++i) {
            if (lane == 0) band.context[i] = context;
            const auto rowstart = static_cast<uint32_t>(i * width);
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
            if (width > 0) context = band.symbols[rowstart];
        }
    };
    auto modellane0 = [&](uint32_t m) { modellane(m, 0); };
    auto modellane1 = [&](uint32_t m) { modellane(m, 1); };
    // Band m's bits joined to the stream, then written: two ordered stages,
    // so that one band's bits move into place while the band before is
    // written (at 8 threads, one stage doing both was busy nearly all the
    // time, and the other workers waited on it for free buffers).
    auto towrite = [&](const Band<T>& band) { return band.coded > 0 && band.first + band.coded <= failure.limit(); };
    auto joinband = [&](uint32_t m) {
        Band<T>& band = buffers[m % N];
        band.joinedbytes = towrite(band) ? tail.join(band.bits, band.bitcount) : 0;
        joined[m % N].store(m);
    };
    auto writeband = [&](uint32_t m) {
        Band<T>& band = buffers[m % N];
        if (band.joinedbytes > 0 && towrite(band))
            failure.guard(band.first, [&] { writestream(out, band.bits, band.joinedbytes); });
    };

    // Until band j is through `stage`.
    auto awaitband = [&](const OrderedStage& stage, uint32_t j) {
        for (uint32_t seen = progress.count(); stage.done.count() <= j; seen = progress.count())
            progress.await(seen + 1);
    };
    // Takes band j up: its rows read and decorrelated, then offered to the
    // model pass. Its update points are walked meanwhile, on this thread or
    // on the one walking the bands before it.
    auto take = [&](uint32_t j) {
        Band<T>& band = buffers[j % N];
        band.first = j * B;
        band.read = 0;
        towalk[j % N].store(j);
        walking.offer(waiting(towalk), walkband);
        if (source.anyrow()) {
            if (band.first < failure.limit()) readanywhere(band, std::min(B, height - band.first));
        } else {
            toread[j % N].store(j);
            reading.offer(waiting(toread), readinorder);
            awaitband(reading, j);
        }
        for (uint32_t i = 0; i < band.read; ++i)
            decorrelaterow<T>(band.rows[i], band.rows[1 + i], static_cast<int>(band.first + i),
                              static_cast<uint32_t>(width), g.bpp, p.pred, band.symbols + i * width, folds);
        awaitband(walking, j);
        gather(band);
        decorrelated[j % N].store(j);
        model[0].offer(waiting(decorrelated), modellane0);
        model[1].offer(waiting(decorrelated), modellane1);
    };
    // Codes band j, whose model pass is done, then offers it to be written.
    auto code = [&](uint32_t j) {
        Band<T>& band = buffers[j % N];
        detail::WordPacker pk{0, 0, band.bits};
        band.coded = std::min(band.lanecoded[0], band.lanecoded[1]);
        // Each row's changes from the two lanes, in column order, a batch at
        // a time: a full batch is coded up to its last change, the last one
        // to the row's end.
        const ParameterChange* lanes[2] = {band.changes, band.changes + band.front + 1};
        constexpr uint32_t batchsize = 64;
        ParameterChange batch[batchsize];
        for (uint32_t i = 0; i < band.coded; ++i) {
            const T* row = band.symbols + i * width;
            uint32_t left[2] = {band.changecount[0][i], band.changecount[1][i]};
            for (uint32_t from = 0;;) {
                uint32_t count = 0;
                for (; count < batchsize && left[0] + left[1] > 0; ++count) {
                    const uint32_t lane =
                        left[0] == 0 || (left[1] > 0 && lanes[1]->column < lanes[0]->column) ? 1 : 0;
                    batch[count] = *lanes[lane]++;
                    --left[lane];
                }
                const uint32_t to = count == batchsize ? batch[count - 1].column + 1u : static_cast<uint32_t>(width);
                codingpass<T>(coder, band.kindex, from == 0 ? band.context[i] : row[from - 1], row, from, to, batch,
                              count, pk);
                if (to == width) break;
                from = to;
            }
        }
        band.bitcount = static_cast<uint64_t>(pk.out - band.bits) * 8 + pk.nbits;
        // The partial word, then zeros for the join to read.
        storebe32(pk.out, pk.nbits > 0 ? static_cast<uint32_t>(pk.acc << (32 - pk.nbits)) : 0);
        std::memset(pk.out + 4, 0, 8);
        coded[j % N].store(j);
        join.offer(waiting(coded), joinband);
        write.offer(waiting(joined), writeband);
    };

    // Each worker codes the next band whose model pass is done, else takes
    // up the next band once its buffer is free, else waits for either; it
    // is done when every band is taken up and coded. The ordered stages run
    // on the workers that offer them.
    auto work = [&] {
        for (;;) {
            const uint32_t seen = progress.count();
            uint32_t j = nextcode.load();
            if (j < bands && model[0].done.count() > j && model[1].done.count() > j) {
                if (nextcode.compare_exchange_weak(j, j + 1)) code(j);
                continue;
            }
            uint32_t t = nexttake.load();
            if (t < bands && (t < N || write.done.count() > t - N)) {
                if (nexttake.compare_exchange_weak(t, t + 1)) take(t);
                continue;
            }
            if (j >= bands && t >= bands) return;
            progress.await(seen + 1);
        }
    };

    // Workers on threads of their own, and this one; as many as can be had,
    // and no more than there are bands. They start once all are created
    // (the gate goes before the workers are joined).
    std::vector<std::unique_ptr<Worker>> workers;
    StartGate gate;
    try {
        const uint32_t started = std::min(W, bands);
        workers.reserve(started - 1);
        for (uint32_t w = 1; w < started; ++w)
            workers.push_back(std::make_unique<Worker>([&work, &gate] {
                gate.wait();
                runincopy(work);
            }));
    } catch (const std::system_error&) {
    }
    gate.open();
    work();
    for (auto& worker : workers) worker->join();
    for (auto& worker : workers)
        if (worker->failure()) std::rethrow_exception(worker->failure());
    failure.rethrow();
    if (source.anyrow()) source.consumed(height);
    if (tail.carrybits != 0) {
        uint8_t last[4];
        storebe32(last, tail.carry);
        writestream(out, last, (tail.carrybits + 7) >> 3);
    }
    statfree(lanecoder);
    statfree(coder);
}

// Bands on several threads, or one pass; the same stream either way.
template <typename T>
void compressany(const Geometry& g, const Params& p, bool decoronly, RowSource<T>& source, OutStream& out,
                 int threads) {
    if (threads >= 2 && !decoronly) compressbands<T>(g, p, source, out, threads);
    else compressrows<T>(g, p, decoronly, source, out);
}

}  // namespace

void compress8bpp(const Geometry& g, const Params& p, bool decoronly, RowSource<uint8_t>& source,
                  OutStream& out, int threads) {
    runrowloop<compressany<uint8_t>>(g, p, decoronly, source, out, threads);
}
void compressgeneric(const Geometry& g, const Params& p, bool decoronly,
                     RowSource<uint16_t>& source, OutStream& out, int threads) {
    runrowloop<compressany<uint16_t>>(g, p, decoronly, source, out, threads);
}

}  // namespace vorken
