#include "pipeline/autoparams.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "common/errors.hpp"
#include "common/limits.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/pipelines.hpp"
#include "pipeline/rowio.hpp"

namespace vorken {

namespace {

// How much of the image the sample takes: a share of its pixels, at least
// samplemin (or the whole prefix, when smaller) and at most samplemax, in
// bands of up to bandrows rows. Coding the sample once costs about
// 1/samplediv of coding the image (more at first: a fresh model updates at
// most pixels), and the choice codes it at most five times.
constexpr uint64_t samplediv = 128;
constexpr uint64_t samplemin = 8192;
constexpr uint64_t samplemax = 1 << 19;
constexpr int bandrows = 2;

// Predictors with the best estimates that are coded, besides the default.
constexpr int estimatedfinalists = 2;
// The structures tried with the best predictor besides evol 3.
constexpr int otherevols[] = {1, 5};

// The default is left only for a candidate whose count is lower by more
// than 1/marginshare of the default's: on a small sample a smaller gain is
// as likely noise, and without -auto the file would have the default.
constexpr uint64_t marginshare = 400;

// One candidate coding the sample: its own coder, and the count of the bits
// it has written so far.
struct Trial {
    Trial(int bpp, const Params& p, int pred_, int evol_) : coder(registry, bpp, p), pred(pred_), evol(evol_) {
        coder.params.evol = evol;
        statinit(coder);
    }
    ~Trial() { statfree(coder); }
    Trial(const Trial&) = delete;
    Trial& operator=(const Trial&) = delete;

    uint64_t bits() const { return 8 * bytes + carry; }

    AlignedRegistry registry;
    Coder coder;
    int pred, evol;
    uint32_t context = 0;  // the first symbol of the row coded last
    uint32_t carry = 0;    // bits of the partial word
    uint64_t bytes = 0;    // bytes of complete words
};

using Trials = std::vector<std::unique_ptr<Trial>>;

// Buffers of one pass, from their own registry.
template <typename T>
struct PassRows {
    explicit PassRows(uint32_t width) {
        const auto samples = static_cast<int32_t>(width * sizeof(T));
        prev = static_cast<T*>(take(samples));
        cur = static_cast<T*>(take(samples));
        symbols = static_cast<T*>(take(samples));
        scratch = static_cast<uint8_t*>(take(static_cast<int32_t>(4 * width + 4)));
    }
    void* take(int32_t bytes) {
        void* p = registry.alignedalloc(bytes);
        if (p == nullptr) errorexit("error auto sample buffer allocation", EXIT_CODING);
        owners[taken++] = AlignedBlock(registry, p);
        return p;
    }
    AlignedRegistry registry;
    AlignedBlock owners[4];
    int taken = 0;
    T* prev;
    T* cur;
    T* symbols;
    uint8_t* scratch;  // codewords land here and are dropped: only their count matters
};

// Walks the plan's bands top to bottom, calling f(r) with rows r - 1 and r
// in buf.prev and buf.cur (row r - 1 undefined for the image's top row).
template <typename T, typename F>
void foreachbandrow(const SamplePlan& plan, const std::function<void(int, T*)>& rows, PassRows<T>& buf, F&& f) {
    for (const SamplePlan::Band& band : plan.bands) {
        if (band.first > 0) rows(band.first - 1, buf.prev);
        for (int r = band.first; r < band.end; ++r) {
            rows(r, buf.cur);
            f(r);
            std::swap(buf.prev, buf.cur);
        }
    }
}

// Codes the plan's bands with every trial. Rows are decorrelated once per
// predictor and coded by each trial of that predictor. The trials keep their
// models from band to band, as if the bands were one image.
template <typename T>
void runtrials(const Geometry& g, const SamplePlan& plan, const std::function<void(int, T*)>& rows,
               Trials& trials) {
    const auto width = static_cast<uint32_t>(g.width);
    PassRows<T> buf(width);
    const FoldTables folds = makefoldtables<T>(g.bpp);
    foreachbandrow(plan, rows, buf, [&](int r) {
        for (std::size_t i = 0; i < trials.size(); ++i) {
            const int pred = trials[i]->pred;
            bool seen = false;
            for (std::size_t j = 0; j < i; ++j) seen |= trials[j]->pred == pred;
            if (seen) continue;
            decorrelaterow(Decorrelation<T>(width, g.bpp, pred, folds), buf.prev, buf.cur, r, buf.symbols);
            for (std::size_t j = i; j < trials.size(); ++j) {
                Trial& t = *trials[j];
                if (t.pred != pred) continue;
                BitSink sink{buf.scratch, 0, t.carry};
                encoderow<T>(t.coder, t.context, buf.symbols, width, sink);
                t.bytes += static_cast<uint64_t>(sink.bytes);
                t.carry = sink.bits;
                t.context = buf.symbols[0];
            }
        }
    });
}

void runtrials8(const Geometry& g, const SamplePlan& plan, const SampleRows8& rows, Trials& trials) {
    runrowloop<runtrials<uint8_t>>(g, plan, rows, trials);
}
void runtrials16(const Geometry& g, const SamplePlan& plan, const SampleRows16& rows, Trials& trials) {
    runrowloop<runtrials<uint16_t>>(g, plan, rows, trials);
}

// Stage one: an estimate per predictor from the distribution of its
// symbols, far cheaper than coding them. Symbols are counted by the bit
// length of their context (the symbol before them) and by a bin of their
// value on a log scale (exact below 16, then 8 bins per power of two); the
// estimate is the bits each context class needs under its best fixed code
// parameter.
constexpr int contextclasses = 17;
constexpr int valuebins = 17 * 8;

inline uint32_t valuebin(uint32_t v) {
    const int bw = std::bit_width(v);
    return bw < 4 ? v : (static_cast<uint32_t>(bw) << 3) | ((v >> (bw - 4)) & 7);
}

// The middle of a bin's values.
inline uint32_t binvalue(uint32_t b) {
    if (b < 8) return b;
    const uint32_t bw = b >> 3;
    return ((8 | (b & 7)) << (bw - 4)) + ((1u << (bw - 4)) - 1) / 2;
}

struct Histograms {
    explicit Histograms(int preds) {
        owner = AlignedBlock(registry, registry.alignedcalloc(preds * contextclasses * valuebins, sizeof(uint32_t)));
        counts = owner.get<uint32_t>();
        if (counts == nullptr) errorexit("error auto sample buffer allocation", EXIT_CODING);
    }
    uint32_t* of(int pred) { return counts + (pred - MINpred) * contextclasses * valuebins; }
    AlignedRegistry registry;
    AlignedBlock owner;
    uint32_t* counts;
};

template <typename T>
void countsymbols(const Geometry& g, const SamplePlan& plan, const std::function<void(int, T*)>& rows,
                  Histograms& h) {
    const auto width = static_cast<uint32_t>(g.width);
    PassRows<T> buf(width);
    const FoldTables folds = makefoldtables<T>(g.bpp);
    uint32_t context[MAXpred - MINpred + 1] = {};
    foreachbandrow(plan, rows, buf, [&](int r) {
        for (int pred = MINpred; pred <= MAXpred; ++pred) {
            decorrelaterow(Decorrelation<T>(width, g.bpp, pred, folds), buf.prev, buf.cur, r, buf.symbols);
            uint32_t* counts = h.of(pred);
            uint32_t c = context[pred - MINpred];
            for (uint32_t i = 0; i < width; ++i) {
                const uint32_t v = buf.symbols[i];
                ++counts[std::bit_width(c) * valuebins + valuebin(v)];
                c = v;
            }
            context[pred - MINpred] = buf.symbols[0];
        }
    });
}

void countsymbols8(const Geometry& g, const SamplePlan& plan, const SampleRows8& rows, Histograms& h) {
    runrowloop<countsymbols<uint8_t>>(g, plan, rows, h);
}
void countsymbols16(const Geometry& g, const SamplePlan& plan, const SampleRows16& rows, Histograms& h) {
    runrowloop<countsymbols<uint16_t>>(g, plan, rows, h);
}

uint64_t estimatedbits(const Geometry& g, const Params& p, const uint32_t* counts) {
    CodeTables tables;
    makecodetables(tables, g.bpp, p.maxclen);
    uint64_t total = 0;
    for (int c = 0; c < contextclasses; ++c) {
        // The bins in use, then each parameter over them alone.
        uint32_t value[valuebins], n[valuebins];
        int used = 0;
        for (uint32_t b = 0; b < valuebins; ++b) {
            const uint32_t count = counts[c * valuebins + b];
            if (count != 0) value[used] = binvalue(b), n[used++] = count;
        }
        if (used == 0) continue;
        uint64_t best = UINT64_MAX;
        for (int k = 0; k < g.bpp; ++k) {
            uint64_t bits = 0;
            for (int i = 0; i < used; ++i) bits += uint64_t{n[i]} * codelength(tables, value[i], k);
            best = std::min(best, bits);
        }
        total += best;
    }
    return total;
}

// The trial with the fewest bits; the earlier among equals.
const Trial& fewest(const Trials& trials) {
    const Trial* best = trials.front().get();
    for (const auto& t : trials)
        if (t->bits() < best->bits()) best = t.get();
    return *best;
}

template <typename Rows, typename Count, typename Run>
PredEvol choose(const Geometry& g, const Params& p, const SamplePlan& plan, const Rows& rows, Count count, Run run) {
    const PredEvol standard;
    if (plan.bands.empty()) return standard;

    Histograms h(MAXpred - MINpred + 1);
    count(g, plan, rows, h);
    std::vector<std::pair<uint64_t, int>> ranked;
    for (int pred = MINpred; pred <= MAXpred; ++pred) ranked.push_back({estimatedbits(g, p, h.of(pred)), pred});
    std::stable_sort(ranked.begin(), ranked.end(), [](auto a, auto b) { return a.first < b.first; });

    Trials first;
    first.push_back(std::make_unique<Trial>(g.bpp, p, standard.pred, standard.evol));
    for (int i = 0; i < estimatedfinalists; ++i)
        if (ranked[i].second != standard.pred)
            first.push_back(std::make_unique<Trial>(g.bpp, p, ranked[i].second, standard.evol));
    run(g, plan, rows, first);
    const Trial& bestpred = fewest(first);

    Trials second;
    for (int evol : otherevols) second.push_back(std::make_unique<Trial>(g.bpp, p, bestpred.pred, evol));
    run(g, plan, rows, second);
    const Trial& beststructure = fewest(second);
    const Trial& best = beststructure.bits() < bestpred.bits() ? beststructure : bestpred;

    const Trial& fallback = *first.front();
    if (best.bits() * marginshare < fallback.bits() * (marginshare - 1)) return {best.pred, best.evol};
    return standard;
}

}  // namespace

SamplePlan sampleplan(int width, int height, int bpp) {
    SamplePlan plan;
    if (width <= 0 || height <= 0) return plan;
    const auto w = static_cast<uint64_t>(width);
    const uint64_t rowbytes = w * (bpp > 8 ? 2 : 1);
    const auto prefix = static_cast<int>(std::min<uint64_t>(height, std::max<uint64_t>(2, autoprefixbytes / rowbytes)));
    plan.prefixrows = prefix;
    const uint64_t want = std::clamp(w * static_cast<uint64_t>(height) / samplediv, samplemin, samplemax);
    const int rows = static_cast<int>(std::min<uint64_t>(prefix, (want + w - 1) / w));
    const int perband = std::min(rows, bandrows);
    const int bands = (rows + perband - 1) / perband;
    // One band in the middle of each of `bands` equal parts of the prefix:
    // the top and bottom rows of an image are often margin or background.
    // A sample as large as the prefix is the whole prefix.
    for (int b = 0; b < bands; ++b) {
        const auto part = static_cast<int>(int64_t{b} * prefix / bands);
        const auto next = static_cast<int>(int64_t{b + 1} * prefix / bands);
        const int first = part + (next - part - std::min(perband, next - part)) / 2;
        plan.bands.push_back({first, std::min(first + perband, next)});
    }
    return plan;
}

PredEvol choosepredevol(const Geometry& g, const Params& p, const SamplePlan& plan, const SampleRows8& rows) {
    return choose(g, p, plan, rows, countsymbols8, runtrials8);
}
PredEvol choosepredevol(const Geometry& g, const Params& p, const SamplePlan& plan, const SampleRows16& rows) {
    return choose(g, p, plan, rows, countsymbols16, runtrials16);
}

AutoChoice::AutoChoice(bool wanted, const Geometry& g, Params& p, InStream& in) : in_(in) {
    if (!wanted) return;
    const SamplePlan plan = sampleplan(g.width, g.height, g.bpp);
    if (plan.bands.empty()) return;
    const std::size_t rowbytes = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(pgmbytespersample(g.bpp));
    const std::size_t want = static_cast<std::size_t>(plan.prefixrows) * rowbytes;
    heldblock_ = AlignedBlock(registry_, registry_.alignedalloc(static_cast<int32_t>(want)));
    held_ = heldblock_.get<uint8_t>();
    if (held_ == nullptr) errorexit("error auto sample buffer allocation", EXIT_CODING);
    heldbytes_ = in_.read(held_, want);
    // An input that ends within the sample fails in the pipeline, at the
    // row where it ends; nothing is chosen.
    if (heldbytes_ < want) return;

    const auto width = static_cast<uint32_t>(g.width);
    const uint32_t mask = (1u << g.bpp) - 1;
    PredEvol choice;
    if (g.bpp > 8) {
        choice = choosepredevol(g, p, plan, SampleRows16([&](int r, uint16_t* row) {
            detail::filetosamples(held_ + static_cast<std::size_t>(r) * rowbytes, row, width, 2);
            for (uint32_t i = 0; i < width; ++i) row[i] = static_cast<uint16_t>(row[i] & mask);
        }));
    } else {
        choice = choosepredevol(g, p, plan, SampleRows8([&](int r, uint8_t* row) {
            const uint8_t* from = held_ + static_cast<std::size_t>(r) * rowbytes;
            for (uint32_t i = 0; i < width; ++i) row[i] = static_cast<uint8_t>(from[i] & mask);
        }));
    }
    p.pred = choice.pred;
    p.evol = choice.evol;
}

std::size_t AutoChoice::read(void* dst, std::size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    const std::size_t take = std::min(n, heldbytes_ - pos_);
    std::copy_n(held_ + pos_, take, out);
    pos_ += take;
    return take == n ? n : take + in_.read(out + take, n - take);
}

int AutoChoice::getbyte() { return pos_ < heldbytes_ ? held_[pos_++] : in_.getbyte(); }

}  // namespace vorken
