// The row coders: symbols of one row to codewords and back.
//
// A row is cut into runs at the pixels where the frequency index steps, so
// that within a run the wait mask and the halving threshold are constant.
// Within a run the coder codes straight up to the next update point, updates
// the bucket of that pixel's context with its symbol, draws the distance to
// the next point, and so on; there is no per-pixel test of the schedule.
//
// Encoder and decoder take the same steps in the same order: pixel j is
// coded with the parameter its context's bucket has after every update at
// earlier pixels, and the update at point g comes after pixel g is coded.
//
// Which pixels are update points depends on the schedule alone, and the
// update at g reads only symbols g - 1 and g. So the encoder, which has the
// symbols before it codes them, takes two passes: the model pass walks the
// update points alone and notes where a bucket's k changes (rarely, once
// the model has settled), and the coding pass codes straight through with
// the parameters as those changes leave them.
//
// Byte symbols look their context up in the direct map alone (exact up to
// 8 bits); 16-bit symbols use the direct and the coarse map.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "coder/bitio.hpp"
#include "coder/sampletraits.hpp"
#include "coder/schedule.hpp"
#include "common/platform.hpp"

namespace vorken {

namespace detail {

template <typename T>
inline Bucket* bucketof(const ContextModel& m, uint32_t c) {
    return SampleTraits<T>::bucket(m, c);
}

// The entry of context c's bucket in kindex (the model's, or a copy of
// it), for a model whose coarse map begins at `start`.
template <typename T>
inline KEntry kentryin(const KIndex& kindex, uint32_t start, std::size_t c) {
    return kindex[SampleTraits<T>::kslot(start, c)];
}

// Bits gathered for the sink: up to 63 in a 64-bit accumulator, complete
// 32-bit words stored as soon as they fill.
struct WordPacker {
    uint64_t acc;
    uint32_t nbits;  // bits in acc not yet stored, 0..31 between codewords
    uint8_t* out;

    // Whether a word completes depends on the data, so it is decided
    // without a branch: the top word is always stored and the output moves
    // on only when it is complete. `out` has room for one more word.
    // nbits < 32 and length < 32, so their sum tells by its bit 5 whether a
    // word is complete and by its low 5 bits how many bits stay behind it.
    void put(Codeword cw) {
        acc = (acc << cw.length) | cw.code;
        const uint32_t sum = nbits + cw.length;
        nbits = sum & 31;
        storebe32(out, static_cast<uint32_t>(acc >> nbits));
        out += (sum >> 3) & 4;
    }
    // The same for a packed codeword (packcodeword): its value's bits above
    // the length's six cannot carry into them when the length is added.
    void put(uint32_t packed) {
        acc = (acc << (packed & 63)) | (packed >> 6);
        const uint32_t sum = nbits + packed;
        nbits = sum & 31;
        storebe32(out, static_cast<uint32_t>(acc >> nbits));
        out += (sum >> 3) & 4;
    }
};

}  // namespace detail

// The codeword of v under the k of kindex entry e: looked up, packed, for
// byte symbols, computed for 16-bit ones.
template <typename T>
inline auto codewordof(const Coder& coder, uint32_t v, KEntry e) {
    return SampleTraits<T>::codeword(coder.tables, coder.bytecodewords, v, e);
}

// Moves the schedule on by n pixels: the frequency index steps every
// wminext pixels until it reaches wmimax.
inline void advanceschedule(UpdateSchedule& sched, const Params& p, uint32_t n) {
    while (sched.wmi < p.wmimax && sched.wmileft <= n) {
        n -= sched.wmileft;
        stepindex(sched, p);
    }
    if (sched.wmi < p.wmimax) sched.wmileft -= n;
}

// Walks the update points in the columns [pos, limit) of a row, moving the
// schedule on to each and calling visit(g, t) there, t the halving
// threshold of the run that holds g. A visit that returns true stops the walk
// just past its point; pos is left where the walk stopped. The schedule
// moves on by the columns passed. Which columns are update points depends
// on the schedule alone, never on the symbols.
template <typename Visit>
void walkupdatepoints(UpdateSchedule& sched, const Params& p, uint32_t& pos, uint32_t limit, Visit visit) {
    for (;;) {
        const uint32_t g = pos + sched.waitleft;  // the next update point
        if (g >= limit) {
            advanceschedule(sched, p, limit - pos);
            sched.waitleft = g - limit;
            pos = limit;
            return;
        }
        // The mask and the threshold are those of the run that holds g.
        advanceschedule(sched, p, g - pos);
        const bool stop = visit(g, sched.halvethreshold);
        sched.waitleft = 1 + (nextrandom(sched) & ((1u << sched.wmi) - 1));
        pos = g;
        if (stop) {
            advanceschedule(sched, p, 1);
            sched.waitleft -= 1;
            pos = g + 1;
            return;
        }
    }
}

// The update at an update point in `column`: the bucket of context c
// learns symbol v under the halving threshold t. True when the bucket's k
// changed; `change` then says so.
template <typename T>
inline bool learn(Coder& coder, uint32_t c, uint32_t v, uint32_t t, uint32_t column, ParameterChange& change) {
    ContextModel& model = coder.model;
    Bucket& b = *detail::bucketof<T>(model, c);
    const int32_t before = b.k;
    updatebucket(b, v, t, coder.tables, coder.bpp);
    if (b.k == before) return false;
    change = {static_cast<uint16_t>(column), static_cast<uint8_t>(&b - model.bucketrecords), static_cast<uint8_t>(b.k)};
    return true;
}

// The model pass over the columns [pos, limit) of a row of symbols s whose
// first symbol has context c: every update point there updates its bucket,
// and each change of a bucket's k is appended to `changes`. Stops early,
// just past the update that fills `changes` (capacity entries); returns the
// number of changes and leaves pos where the pass stopped. The schedule moves
// on by the columns passed.
template <typename T>
uint32_t modelpass(Coder& coder, uint32_t c, const T* s, uint32_t& pos, uint32_t limit, ParameterChange* changes,
                   uint32_t capacity) {
    uint32_t count = 0;
    walkupdatepoints(coder.schedule, coder.params, pos, limit, [&](uint32_t g, uint32_t t) {
        if (learn<T>(coder, g == 0 ? c : s[g - 1], s[g], t, g, changes[count])) ++count;
        return count == capacity;
    });
    return count;
}

// The coding pass over the columns [from, to) of a row of symbols s whose
// first symbol has context c: codes each with the parameter of its context
// in kindex, and applies `changes` (in column order, all within [from, to))
// to kindex as their columns are coded.
template <typename T>
void codingpass(const Coder& coder, KIndex& kindex, uint32_t c, const T* s, uint32_t from, uint32_t to,
                std::span<const ParameterChange> changes, detail::WordPacker& packer) {
    const uint32_t start = coder.model.start;  // a copy: stores of coded words could alias the model
    const auto count = static_cast<uint32_t>(changes.size());
    uint32_t a = from == 0 ? c : s[from - 1];
    detail::WordPacker pk = packer;
    uint32_t i = from;
    for (uint32_t j = 0;; ++j) {
        const uint32_t stop = j < count ? changes[j].column + 1 : to;
        if constexpr (sizeof(T) == 1) {
#pragma GCC unroll 4
            for (; i < stop; ++i) {
                const uint32_t v = s[i];
                pk.put(codewordof<T>(coder, v, kindex[a]));
                a = v;
            }
        } else {
            // Where each context's parameter stands takes a few operations:
            // done for a stretch of symbols at a time, in a loop the compiler
            // turns into vector code, ahead of the coding.
            constexpr uint32_t stretch = 256;
            uint16_t where[stretch];
            while (i < stop) {
                const uint32_t n = std::min(stop - i, stretch);
                const T* run = s + i;
                where[0] = static_cast<uint16_t>(kindexof(start, a));
                for (uint32_t m = 0; m + 1 < n; ++m) where[m + 1] = static_cast<uint16_t>(kindexof(start, run[m]));
#pragma GCC unroll 4
                for (uint32_t m = 0; m < n; ++m) pk.put(codewordof<T>(coder, run[m], kindex[where[m]]));
                a = run[n - 1];
                i += n;
            }
        }
        if (j == count) break;
        applychange(coder.model, coder.tables, kindex, changes[j]);
    }
    packer = pk;
}

// How the straight stretches of a run find a context's parameter (see
// decoderun): through kindexof, past a branch for contexts below the coarse
// map, or by the context's octave.
enum class ContextLookup { mapped, near, octave };

// How the run decoder takes a row: choices that leave the symbols as they
// are and suit some images better than others, which the pipeline makes row
// by row from what the rows before showed (see decoderun).
struct DecodeStyle {
    bool zeroruns = false;      // look for runs of zeros
    bool nearcontexts = false;  // 16-bit symbols: contexts looked up as below the coarse map, mostly
    // What the row showed:
    uint32_t runsymbols = 0;  // symbols taken in runs of zeros
    uint32_t updates = 0;     // update points
    uint32_t farupdates = 0;  // update points whose symbol is a context from the coarse map
};

// The shortest run of zeros taken at once.
inline constexpr int ZERORUNMIN = 8;

// Receives nothing: decoding only.
struct NoSink {
    void put(std::size_t, std::size_t) {}
    void putzeros(std::size_t, uint32_t) {}
};

namespace detail {

// The symbol of a normal codeword at the top of x, which begins with z < e.limit
// zeros, under the parameter of kindex entry e: z zeros, a one, then the k
// low bits of v, so v = z * 2^k plus those bits; its length is z + ktail(e).
// k arrives last, from the previous symbol's context, so everything else is
// done before it: the code's bits from the one on, below z - 1 placed so
// that both move down by 58 - k into place (the one adding 2^k). v is as
// wide as an address, to index tables with it as it is.
inline std::size_t normalsymbol(uint64_t x, uint32_t z, KEntry e) {
    const uint64_t placed = ((x << z) >> 5) + (uint64_t{z - 1} << 58);
    return static_cast<std::size_t>(placed >> e.shift);
}

// The symbol of an escape at the top of x under entry e into v, and its
// length into len. False when v is above mask, which only an escape from a
// damaged stream can give.
inline bool escapesymbol(const CodeTables& tables, uint64_t x, KEntry e, uint32_t mask, std::size_t& v,
                         uint32_t& len) {
    const uint32_t k = kofentry(e);
    len = static_cast<uint32_t>(tables.esclength[k]);
    v = tables.escthreshold[k] + (static_cast<uint32_t>(x >> (64 - len)) & ((1u << tables.escbits[k]) - 1));
    return v <= mask;
}

// Decodes the codeword at the top of x under the parameter of kindex entry
// e into v, and its length into len. False when v is above mask.
inline bool symbolat(const CodeTables& tables, uint64_t x, KEntry e, uint32_t mask, std::size_t& v, uint32_t& len) {
    // 64 for a window of zeros, which is an escape at every limit.
    const auto z = static_cast<uint32_t>(std::countl_zero(x));
    if (z < e.limit) [[likely]] {
        v = normalsymbol(x, z, e);
        len = z + ktail(e);
        return true;
    }
    return escapesymbol(tables, x, e, mask, v, len);
}

// The longest codewords that can be decoded in pairs (see decoderun).
inline constexpr int PAIREDMAXCLEN = 28;

// statdecompressrow on a window that is Bounded or not, for the run
// row[first..first + n): symbols and sink share the column index.
//
// The straight stretches between update points hold only what decoding and
// the sink need. The symbol at an update point, and the run's first, are
// decoded apart: there the context is still in hand for the update, and the
// first symbol is kept as the next row's context. A sink that restores the
// samples has no use for the other symbols, so they are kept in `row` only
// when nothing else receives them (NoSink); the run's last symbol, the next
// run's context, is kept in every case.
//
// Paired: the straight stretches are decoded two codewords at a time from
// one window, which moves on once for both. The bits after the window hold
// at least 57, so this needs codewords of at most 28 bits (the length
// limit, which the tables keep whatever the stream holds).
//
// Runs (with Paired): where the context is 0 and its parameter 0, symbol 0
// is the single bit 1 and keeps the context at 0, so a run of ones in the
// stream is a run of zeros (flat areas of documents and radiographs), taken
// at once; updates, which alone change the parameter, come only between
// the stretches. Looking costs a test per pair, which images without such
// runs are spared.
//
// Near (with Paired, 16-bit symbols): the parameter of a context below the
// coarse map is looked up past a branch, which saves the steps of the
// lookup without one (kindexof) on the chain from one symbol to the next
// where such contexts are the rule, and costs a misprediction for each
// context from the coarse map.
//
// Octave (with Paired, 16-bit symbols, a model with octaves): the parameter
// of a context is looked up by its octave, a count of zeros away, which is
// shorter on that chain than kindexof and has no branch.
//
// What the run showed is added to `style`.
template <typename T, bool Bounded, bool Paired, bool Runs, ContextLookup Lookup, typename Sink>
int decoderun(Coder& coder, uint32_t c, T* row, uint32_t first, uint32_t n, uint32_t m, BitReader& reader,
              Sink& sink, DecodeStyle& style) {
    constexpr bool keepall = std::is_same_v<Sink, NoSink>;
    // A copy the compiler can keep in registers: byte stores could alias
    // the caller's.
    Sink put = sink;
    ContextModel& model = coder.model;
    const CodeTables& tables = coder.tables;
    UpdateSchedule& sched = coder.schedule;
    const uint32_t mask = (1u << coder.bpp) - 1;
    const uint32_t t = sched.halvethreshold;
    // Read once: the row's stores could otherwise reach it, as far as the
    // compiler knows, and each symbol would load it again.
    const uint32_t start = model.start;
    BitWindow<Bounded> win = openwindow<Bounded>(reader);
    // The kindex entry of context x in the straight stretches.
    auto entryof = [&](std::size_t x) {
        if constexpr (Lookup == ContextLookup::octave) return model.kindex[octaveslot(x)];
        if constexpr (Lookup == ContextLookup::near) {
            if (__builtin_expect(x < start, 1)) return model.kindex[x];
        }
        return kentryin<T>(model.kindex, start, x);
    };
    // The symbols at update points, a sample of all, are counted.
    uint32_t updates = 0, farupdates = 0;

    std::size_t a = c;  // the context of the next symbol: the symbol before it
    // Symbol i is v: kept in the row when nothing else receives it, and
    // handed to the sink.
    auto take = [&](std::size_t i, std::size_t v) {
        if constexpr (keepall) row[i] = static_cast<T>(v);
        put.put(i, v);
    };
    // Decodes symbol i into a; false when it is above mask.
    auto decodeone = [&](std::size_t i) {
        const uint64_t y = win.after();
        std::size_t v;
        uint32_t len;
        const bool ok = symbolat(tables, win.x, kentryin<T>(model.kindex, start, a), mask, v, len);
        win.advance(len, y);
        if (!ok) return false;
        take(i, v);
        a = v;
        return true;
    };

    uint32_t runsymbols = 0;
    // Columns as wide as an address, which index with them as they are.
    const std::size_t end = std::size_t{first} + n;
    std::size_t g = std::size_t{first} + sched.waitleft;  // the next update point
    std::size_t i = first;
    std::size_t stop = first;  // the first symbol is decoded apart
    int status = 0;
    for (;;) {
        if constexpr (Paired) {
            // Runs are taken from ZERORUNMIN ones on, so that the test is
            // rarely passed where zeros come singly: windows above `below`.
            const uint64_t below = Runs && kentryin<T>(model.kindex, start, 0) == tables.kentries[0]
                                       ? (~uint64_t{0} << (64 - ZERORUNMIN)) - 1
                                       : ~uint64_t{0};  // none
            // Two symbols from one window, which then moves on once for
            // both. The bits after it depend on where it stands alone, not
            // on these lengths: loaded last, they hold no register.
            for (; i + 1 < stop; i += 2) {
                if constexpr (Runs) {
                    // One test for both conditions: where a is not 0 the
                    // limit is one no window exceeds.
                    if (__builtin_expect(win.x > (below | (0 - uint64_t{a != 0})), 0)) {
                        const auto run = static_cast<uint32_t>(
                            std::min<std::size_t>(static_cast<std::size_t>(std::min(std::countl_one(win.x), 57)), stop - i));
                        const uint64_t y = win.after();
                        if constexpr (keepall) std::fill(row + i, row + i + run, T{0});
                        put.putzeros(i, run);
                        win.advance(run, y);
                        runsymbols += run;
                        i += run - 2;  // and 2 more as the loop goes on
                        continue;
                    }
                }
                std::size_t v1, v2;
                uint32_t len1, len2;
                if (!symbolat(tables, win.x, entryof(a), mask, v1, len1)) [[unlikely]] {
                    status = 1;
                    break;
                }
                take(i, v1);
                // The second codeword as symbolat decodes it, but for the
                // window's move: its tail's length, which arrives with v1's
                // entry after everything else, comes last (advance(l, t, y)).
                const uint64_t x2 = win.x << len1;
                const KEntry e2 = entryof(v1);
                const auto z2 = static_cast<uint32_t>(std::countl_zero(x2));
                const uint64_t y = win.after();
                if (z2 < e2.limit) [[likely]] {
                    v2 = normalsymbol(x2, z2, e2);
                    win.advance(len1 + z2, ktail(e2), y);
                } else {
                    if (!escapesymbol(tables, x2, e2, mask, v2, len2)) [[unlikely]] {
                        status = 1;
                        break;
                    }
                    win.advance(len1 + len2, y);
                }
                take(i + 1, v2);
                a = v2;
            }
            if (status != 0) break;
        }
        for (; i < stop; ++i)
            if (!decodeone(i)) [[unlikely]] {
                status = 1;
                break;
            }
        if (status != 0 || i == end) break;
        // Symbol i, the run's first or an update point.
        const auto context = static_cast<uint32_t>(a);
        if (!decodeone(i)) [[unlikely]] {
            status = 1;
            break;
        }
        if constexpr (!keepall) row[i] = static_cast<T>(a);
        ++i;
        if (i - 1 == g) {
            // The update at point g: the bucket of g's context learns symbol g.
            updatebucket(model, *bucketof<T>(model, context), static_cast<uint32_t>(a), t, tables);
            g = i + (nextrandom(sched) & m);
            if constexpr (sizeof(T) > 1) {
                ++updates;
                farupdates += a >= start;
            }
        }
        stop = std::min(g, end);
    }
    if (status == 0) {
        if (n > 0) row[end - 1] = static_cast<T>(a);
        sched.waitleft = static_cast<uint32_t>(g - end);
    }
    closewindow(win, reader);
    sink = put;
    if constexpr (Runs) style.runsymbols += runsymbols;
    style.updates += updates;
    style.farupdates += farupdates;
    return status;
}

}  // namespace detail

// How a row coder calls the loop of a run: InLine calls it as it is, to be
// inlined. A caller can give a type of its own with the same member, to have
// the loop built and called as a function of its own (as OutOfLine does).
struct InLine {
    template <auto F, typename... A>
    static auto call(A&&... a) {
        return F(std::forward<A>(a)...);
    }
};

// Decodes the run out[0..n) whose first symbol has context c. Returns 1 as
// soon as a symbol above 2^bpp - 1 appears (a damaged stream), else 0.
// Each symbol that passes is also handed to sink.put(column, symbol), in
// order, `column` counting from the run's first, `first` (n zeros from
// column i at once as sink.putzeros(i, n)): the decompression
// pipeline restores the samples there, in the same loop, so that restoring
// runs while the next codeword is being decoded. With `style`, the run is
// decoded as it says, and what it showed is added to it.
template <typename T, typename Sink = NoSink, typename Call = InLine>
int statdecompressrow(Coder& coder, uint32_t c, T* out, uint32_t n, uint32_t m, BitReader& reader,
                      Sink&& sink = Sink{}, uint32_t first = 0, Call = {}, DecodeStyle* style = nullptr) {
    // Local copies: stores into a byte row could alias the caller's reader
    // and sink, which would keep their fields in memory throughout the loop.
    using S = std::remove_cvref_t<Sink>;
    BitReader r = reader;
    S put = sink;
    T* const row = out - first;
    DecodeStyle plain;
    DecodeStyle& st = style != nullptr ? *style : plain;
    int status;
    if (reachesend(r, n))
        status = Call::template call<&detail::decoderun<T, true, false, false, ContextLookup::mapped, S>>(
            coder, c, row, first, n, m, r, put, st);
    else if (coder.params.maxclen > detail::PAIREDMAXCLEN)
        status = Call::template call<&detail::decoderun<T, false, false, false, ContextLookup::mapped, S>>(
            coder, c, row, first, n, m, r, put, st);
    else {
        // The paired loops, in every style (near and octave lookups only for
        // 16-bit symbols: byte symbols index kindex with the context itself).
        constexpr bool wide = sizeof(T) > 1;
        auto paired = [&]<bool Runs, ContextLookup L>() {
            constexpr ContextLookup lookup = wide ? L : ContextLookup::mapped;
            return Call::template call<&detail::decoderun<T, false, true, Runs, lookup, S>>(coder, c, row, first, n,
                                                                                           m, r, put, st);
        };
        auto withlookup = [&]<bool Runs>() {
            if (!wide) return paired.template operator()<Runs, ContextLookup::mapped>();
            if (st.nearcontexts) return paired.template operator()<Runs, ContextLookup::near>();
            if (coder.model.octaves) return paired.template operator()<Runs, ContextLookup::octave>();
            return paired.template operator()<Runs, ContextLookup::mapped>();
        };
        status = st.zeroruns ? withlookup.template operator()<true>() : withlookup.template operator()<false>();
    }
    reader = r;
    sink = put;
    return status;
}

// Cuts a row into runs at the frequency-index steps and calls `runcoder`
// (offset, length, wait mask) on each. Returns the first nonzero result.
template <typename RunCoder>
int foreachrun(Coder& coder, uint32_t width, RunCoder runcoder) {
    UpdateSchedule& sched = coder.schedule;
    const int wmimax = coder.params.wmimax;
    uint32_t d = width;
    uint32_t p = 0;
    if (sched.wmi < wmimax) {
        while (sched.wmileft <= d) {
            const uint32_t n = sched.wmileft;
            if (int status = runcoder(p, n, (1u << sched.wmi) - 1)) return status;
            p += n;
            d -= n;
            stepindex(sched, coder.params);
            if (sched.wmi >= wmimax) break;
        }
    }
    if (d > 0) {
        if (int status = runcoder(p, d, (1u << sched.wmi) - 1)) return status;
        if (sched.wmi < wmimax) sched.wmileft -= d;
    }
    return 0;
}

// Codes a row of symbols whose first symbol has context `context`,
// appending to the sink: the model and coding passes take turns, as often as
// the changes of k fill the coder's buffer.
template <typename T>
void encoderow(Coder& coder, uint32_t context, const T* symbols, uint32_t width, BitSink& sink) {
    uint8_t* const start = sink.buffer + sink.bytes;
    detail::WordPacker pk{sink.bits > 0 ? loadbe32(start) >> (32 - sink.bits) : 0, sink.bits, start};
    uint32_t pos = 0;
    do {
        const uint32_t from = pos;
        const uint32_t count = modelpass<T>(coder, context, symbols, pos, width, coder.changes, CHANGESCAPACITY);
        codingpass<T>(coder, coder.model.kindex, context, symbols, from, pos, {coder.changes, count}, pk);
    } while (pos < width);
    if (pk.nbits > 0) storebe32(pk.out, static_cast<uint32_t>(pk.acc << (32 - pk.nbits)));
    sink.bytes = static_cast<int32_t>(pk.out - sink.buffer);
    sink.bits = pk.nbits;
}

template <typename T, typename Sink = NoSink, typename Call = InLine>
int decoderow(Coder& coder, uint32_t context, T* symbols, uint32_t width, BitReader& r, Sink&& sink = Sink{},
              Call call = {}, DecodeStyle* style = nullptr) {
    return foreachrun(coder, width, [&](uint32_t p, uint32_t n, uint32_t m) {
        return statdecompressrow<T>(coder, p == 0 ? context : symbols[p - 1], symbols + p, n, m, r, sink, p, call,
                                    style);
    });
}

// Sets up the coder for decoding and starts the reader at r.ptr.
inline void statinitdecompress(Coder& coder, BitReader& r) {
    statinit(coder);
    initbitreader(r);
}

}  // namespace vorken
