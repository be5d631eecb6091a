// Micro-benchmarks of the row stages: prediction (decorrelaterow,
// reconstructrow) and the row coders (encoderow, decoderow), for byte and
// 16-bit samples.
//
// The rows are a block of about a megapixel from the middle of a real image:
// $VORKEN_MICRO_IMAGE8 (up to 8 bits) and $VORKEN_MICRO_IMAGE16 (9 to 16
// bits), by default the corpus images named at build time. Without them a
// synthetic image (a gradient with noise) is used. Rates are in samples per
// second ("items_per_second").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coder/rowcoder.hpp"
#include "decorrelation/predictors.hpp"
#include "pgm.hpp"

namespace {

using namespace vorken;

// The row coders are timed on symbols made with this predictor. The prediction benchmarks take
// theirs from the benchmark argument instead.
constexpr int defaultpred = 8;

// The input that the benchmarks of one sample type share. Prediction needs the row above, so
// samples holds one row more than rows, and firstrow is at least 1 to leave room for it in the
// image.
template <typename T>
struct Block {
    uint32_t width = 0;
    int rows = 0;      // rows coded
    int firstrow = 0;  // index of the first coded row in the image
    int bpp = 0;
    std::string source;
    std::vector<T> samples;  // rows + 1 rows: the row above the block, then the block
    std::vector<T> symbols;  // the block decorrelated with the default predictor
    std::vector<uint8_t> stream;
    // 0 for the first row, then the first symbol of the row before: rows whose symbols begin 5, 9,
    // 2 get the contexts 0, 5, 9.
    std::vector<uint32_t> contexts;  // the context each row starts with

    // row(-1) is the uncoded row above the block, at offset 0; row(0) starts one width further on.
    const T* row(int i) const { return samples.data() + std::size_t(i + 1) * width; }  // i >= -1
    std::size_t count() const { return std::size_t(rows) * width; }
};

// Stands in when no image can be used. The fixed seed gives the same samples on every run.
template <typename T>
Block<T> synthetic() {
    Block<T> b;
    b.width = 1024;
    b.rows = 1024;
    b.firstrow = 1;
    b.bpp = sizeof(T) == 1 ? 8 : 16;
    b.source = "synthetic";
    b.samples.resize(std::size_t(b.rows + 1) * b.width);
    const uint32_t mask = (1u << b.bpp) - 1;
    uint32_t seed = 12345;
    for (int y = 0; y <= b.rows; ++y)
        for (uint32_t x = 0; x < b.width; ++x) {
            // A linear congruential step that relies on unsigned wraparound at 32 bits. The top
            // four bits are used below as noise from 0 to 15.
            seed = seed * 1664525u + 1013904223u;
            // The shift by bpp - 8 makes the 16-bit gradient 256 times as steep before the
            // division by 16. Sums past the maximum wrap through the mask: at 8 bits, x = 1023 and
            // y = 1024 give 5117 >> 4 = 319, stored as 63 when the noise is 0.
            const uint32_t smooth = ((x * 3 + uint32_t(y) * 2) << (b.bpp - 8)) >> 4;
            b.samples[std::size_t(y) * b.width + x] = static_cast<T>((smooth + (seed >> 28)) & mask);
        }
    return b;
}

// Cuts the block out of a PGM. It throws if the depth doesn't belong to T or if there is no second
// row to predict from; makeblock catches that.
template <typename T>
Block<T> fromfile(const char* path) {
    const std::vector<uint8_t> file = benchpgm::readfile(path);
    const benchpgm::Header h = benchpgm::parse(file);
    if ((h.bpp > 8) != (sizeof(T) == 2) || h.height < 2) throw std::runtime_error("wrong depth");
    Block<T> b;
    b.width = static_cast<uint32_t>(h.width);
    // About 2^20 samples in whole rows, at least one row and at most the height less the row
    // above. A 4000x3000 image gives 262 rows starting at row 1369.
    b.rows = std::min(h.height - 1, std::max(1, (1 << 20) / h.width));
    // Without the lower bound a two-row image would start at row 0, with no row above it.
    b.firstrow = std::max(1, (h.height - b.rows) / 2);
    b.bpp = h.bpp;
    // For a path without a slash, npos + 1 wraps to 0 and the whole path is kept.
    b.source = std::string(path).substr(std::string(path).find_last_of('/') + 1);
    const std::span<const uint8_t> data = benchpgm::data(file, h);
    // The copy starts one row before firstrow, to take in the row above.
    const std::size_t begin = std::size_t(b.firstrow - 1) * b.width, n = std::size_t(b.rows + 1) * b.width;
    if constexpr (sizeof(T) == 1) {
        b.samples.assign(data.begin() + std::ptrdiff_t(begin), data.begin() + std::ptrdiff_t(begin + n));
    } else {
        const std::vector<uint16_t> all = benchpgm::tohost16(data);
        b.samples.assign(all.begin() + std::ptrdiff_t(begin), all.begin() + std::ptrdiff_t(begin + n));
    }
    return b;
}



// Encodes the block's symbols into one contiguous stream from a fresh coder,
// as compress.cpp does row by row; returns the stream length in bytes.
template <typename T>
std::size_t encodeblock(const Block<T>& b, uint8_t* out) {
    AlignedRegistry registry;
    Coder coder(registry, b.bpp, Params{});
    statinit(coder);
    BitSink sink{out, 0, 0};
    for (int r = 0; r < b.rows; ++r) {
        encoderow<T>(coder, b.contexts[r], b.symbols.data() + std::size_t(r) * b.width, b.width, sink);
        sink.buffer += sink.bytes;  // the partial word stays at the new start
        sink.bytes = 0;
    }
    statfree(coder);
    // Whole bytes have already moved the buffer pointer, so only the leftover bits are added,
    // rounded up: 13 bits count as 2 bytes.
    return static_cast<std::size_t>(sink.buffer - out) + ((sink.bits + 7) >> 3);
}

// Prepares what the benchmarks read: samples first, then symbols and contexts, and last the
// stream, which encodeblock makes from both.
template <typename T>
Block<T> makeblock() {
    const char* env = std::getenv(sizeof(T) == 1 ? "VORKEN_MICRO_IMAGE8" : "VORKEN_MICRO_IMAGE16");
#ifdef BENCH_CORPUS
    const std::string fallback = std::string(BENCH_CORPUS) + (sizeof(T) == 1 ? "/bus_12mp.pgm" : "/mosaic16_raw_xray.pgm");
    // env points into fallback, which therefore has to live until fromfile has run.
    if (!env) env = fallback.c_str();
#endif
    Block<T> b;
    try {
        // Takes the same way out as an unreadable or unsuitable file. The benchmark label then
        // reads "synthetic".
        if (!env) throw std::runtime_error("no image");
        b = fromfile<T>(env);
    } catch (const std::exception&) {
        b = synthetic<T>();
    }
    const FoldTables folds = makefoldtables<T>(b.bpp);
    const Decorrelation<T> d(b.width, b.bpp, defaultpred, folds);
    b.symbols.resize(b.count());
    b.contexts.resize(std::size_t(b.rows));
    uint32_t context = 0;
    for (int r = 0; r < b.rows; ++r) {
        T* out = b.symbols.data() + std::size_t(r) * b.width;
        decorrelaterow(d, b.row(r - 1), b.row(r), b.firstrow + r, out);
        b.contexts[r] = context;
        context = out[0];
    }
    // encodeblock gets a bare pointer without a size, so the room must exist beforehand. The
    // second resize cuts the buffer to the bytes written.
    b.stream.resize(4 * b.count() + 64);
    b.stream.resize(encodeblock(b, b.stream.data()));
    return b;
}

// Built once per sample type on first use. Benchmarks call it before their timing loop, so loading
// and preparing stay out of the rates.
template <typename T>
const Block<T>& block() {
    static const Block<T> b = makeblock<T>();
    return b;
}

// Call after the timing loop, when the iteration count is final. One iteration counts as the whole
// block.
template <typename T>
void describe(benchmark::State& state, const Block<T>& b) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.count()));
    state.SetLabel(b.source + " " + std::to_string(b.width) + "x" + std::to_string(b.rows) + " " +
                   std::to_string(b.bpp) + "-bit");
}

// Each row overwrites the same one-row buffer. DoNotOptimize and ClobberMemory keep the compiler
// from dropping results that nothing reads.
template <typename T>
void BM_decorrelaterow(benchmark::State& state) {
    const Block<T>& b = block<T>();
    const int pred = static_cast<int>(state.range(0));
    const FoldTables folds = makefoldtables<T>(b.bpp);
    const Decorrelation<T> d(b.width, b.bpp, pred, folds);
    std::vector<T> out(b.width);
    for (auto _ : state) {
        for (int r = 0; r < b.rows; ++r) {
            decorrelaterow(d, b.row(r - 1), b.row(r), b.firstrow + r, out.data());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    describe(state, b);
}

template <typename T>
void BM_reconstructrow(benchmark::State& state) {
    const Block<T>& b = block<T>();
    const int pred = static_cast<int>(state.range(0));
    const FoldTables folds = makefoldtables<T>(b.bpp);
    const Decorrelation<T> d(b.width, b.bpp, pred, folds);
    // Symbols of this predictor, and room for the restored block below the
    // original row above it.
    std::vector<T> symbols(b.count());
    // b.symbols fits the default predictor only, so the symbols are made anew for the one under
    // test.
    for (int r = 0; r < b.rows; ++r)
        decorrelaterow(d, b.row(r - 1), b.row(r), b.firstrow + r, symbols.data() + std::size_t(r) * b.width);
    std::vector<T> restored(b.samples.size());
    std::vector<int32_t> room(restoreroomsize(b.width));
    preparerestoreroom(room.data(), d);
    // Only the row above is copied in; the rest of the block has to come from reconstructrow.
    std::copy(b.samples.begin(), b.samples.begin() + b.width, restored.begin());
    for (auto _ : state) {
        for (int r = 0; r < b.rows; ++r) {
            // The row above cur is the one restored just before, so rows must run in order and an
            // error can carry into later rows.
            T* cur = restored.data() + std::size_t(r + 1) * b.width;
            reconstructrow(d, cur - b.width, cur, b.firstrow + r, symbols.data() + std::size_t(r) * b.width,
                           room.data());
        }
        benchmark::ClobberMemory();
    }
    if (restored != b.samples) state.SkipWithError("restored rows differ from the original");
    describe(state, b);
}

// Each iteration starts a fresh coder, so that it repeats the same work from the same state. Setup
// and release happen with the timer paused.
template <typename T>
void BM_encoderow(benchmark::State& state) {
    const Block<T>& b = block<T>();
    std::vector<uint8_t> out(4 * b.count() + 64);
    for (auto _ : state) {
        state.PauseTiming();
        AlignedRegistry registry;
        Coder coder(registry, b.bpp, Params{});
        statinit(coder);
        BitSink sink{out.data(), 0, 0};
        state.ResumeTiming();
        for (int r = 0; r < b.rows; ++r) {
            encoderow<T>(coder, b.contexts[r], b.symbols.data() + std::size_t(r) * b.width, b.width, sink);
            sink.buffer += sink.bytes;
            sink.bytes = 0;
        }
        benchmark::ClobberMemory();
        state.PauseTiming();
        statfree(coder);
        state.ResumeTiming();
    }
    describe(state, b);
    // Taken from the stream made in makeblock: 524288 bytes for 1048576 samples would be 4 bits
    // per sample.
    state.counters["bits/sample"] = 8.0 * double(b.stream.size()) / double(b.count());
}

// Decodes the stream from makeblock with a new coder and reader in each iteration, then compares
// the last result with the block's symbols.
template <typename T>
void BM_decoderow(benchmark::State& state) {
    const Block<T>& b = block<T>();
    std::vector<T> symbols(b.count());
    for (auto _ : state) {
        state.PauseTiming();
        AlignedRegistry registry;
        Coder coder(registry, b.bpp, Params{});
        BitReader reader;
        reader.buffer = b.stream.data();
        reader.size = b.stream.size();
        reader.ptr = 0;
        // Takes the reader as well, so the buffer, size and position must be set first.
        statinitdecompress(coder, reader);
        state.ResumeTiming();
        int status = 0;
        for (int r = 0; r < b.rows; ++r)
            status |= decoderow<T>(coder, b.contexts[r], symbols.data() + std::size_t(r) * b.width, b.width, reader);
        benchmark::DoNotOptimize(status);
        state.PauseTiming();
        statfree(coder);
        state.ResumeTiming();
    }
    if (symbols != b.symbols) state.SkipWithError("decoded symbols differ from the encoded ones");
    describe(state, b);
}

// Both ends of the range are included: ten predictors, from -1 to 8, for each sample type.
BENCHMARK_TEMPLATE(BM_decorrelaterow, uint8_t)->DenseRange(-1, 8);
BENCHMARK_TEMPLATE(BM_decorrelaterow, uint16_t)->DenseRange(-1, 8);
BENCHMARK_TEMPLATE(BM_reconstructrow, uint8_t)->DenseRange(-1, 8);
BENCHMARK_TEMPLATE(BM_reconstructrow, uint16_t)->DenseRange(-1, 8);
// The coder benchmarks take no argument, because their symbols are fixed by defaultpred.
BENCHMARK_TEMPLATE(BM_encoderow, uint8_t);
BENCHMARK_TEMPLATE(BM_encoderow, uint16_t);
BENCHMARK_TEMPLATE(BM_decoderow, uint8_t);
BENCHMARK_TEMPLATE(BM_decoderow, uint16_t);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
