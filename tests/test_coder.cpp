// The code family, the bucket model, the update schedule and the row coders.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "coder/bilevel.hpp"
#include "coder/rowcoder.hpp"
#include "common/errors.hpp"

using namespace vorken;

namespace {

// A coder's depth and parameters, as the pipelines build it.
struct CoderSetup {
    int bpp;
    Params p;
};

// The coder is returned as a temporary, so it is built directly in the caller's variable with no
// copy or move. The caller's registry is passed by reference and has to outlive the coder.
Coder makecoder(AlignedRegistry& registry, const CoderSetup& c) { return Coder(registry, c.bpp, c.p); }


// The bits of a codeword as text, first bit first.
std::string bits(Codeword cw) {
    std::string s;
    // The test i-- > 0 lets an unsigned index run from length - 1 down to 0 and then stop. Leading
    // zeros are kept, because the length and not the value decides how many digits are written.
    for (uint32_t i = cw.length; i-- > 0;) s += ((cw.code >> i) & 1) ? '1' : '0';
    return s;
}

// Pins one full table by hand. A value v below c is written as v >> k zeros, a 1 and the k low
// bits. From c on it is an escape: b zeros, then v - c in r raw bits, e = b + r bits in total.
TEST(CodeTables, EightBitsLimit26) {
    CodeTables t;
    makecodetables(t, 8, 26);
    struct Row {
        uint32_t b, c, r, e, longest;
    };
    // The rows fit b = min(26 - 8, 255 >> k) and c = b << k, with r just wide enough for 255 - c.
    // For k = 4 that is b = 15, c = 240 and 255 - 240 = 15, so r = 4 and e = 19.
    const Row table[8] = {
        {18, 18, 8, 26, 18}, {18, 36, 8, 26, 19}, {18, 72, 8, 26, 20}, {18, 144, 7, 25, 21},
        {15, 240, 4, 19, 19}, {7, 224, 5, 12, 12}, {3, 192, 6, 9, 9},   {1, 128, 7, 8, 8},
    };
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(t.escthreshold[k], table[k].c) << k;
        EXPECT_EQ(static_cast<uint32_t>(t.escbits[k]), table[k].r) << k;
        EXPECT_EQ(static_cast<uint32_t>(t.esclength[k]), table[k].e) << k;
        EXPECT_EQ(t.esclength[k] - t.escbits[k], static_cast<int32_t>(table[k].b)) << k;
        EXPECT_EQ(t.unarylimit[k], table[k].b) << k;
        // The value just below the escape threshold has the longest unary part. For k = 3, 143 >>
        // 3 = 17 zeros, a 1 and 3 low bits make 21.
        EXPECT_EQ(codelength(t, table[k].c - 1, k), table[k].longest) << k;
    }
    // Parameters from the depth upwards have no code, and their entries must read as zero. The or
    // of two unsigned values is zero just when both are.
    for (int k = 8; k < 16; ++k) EXPECT_EQ(t.escthreshold[k] | t.unarylimit[k], 0u);

    // 13 >> 2 = 3 zeros, a 1, then the low bits 01.
    EXPECT_EQ(bits(codeword(t, 13, 2)), "000101");
    // An escape: 200 - 72 = 128 in 8 raw bits after 18 zeros.
    EXPECT_EQ(bits(codeword(t, 200, 2)), std::string(18, '0') + "10000000");
    // The first escaped value has remainder 0, so the codeword is zeros throughout and its length
    // alone ends it.
    EXPECT_EQ(bits(codeword(t, 18, 0)), std::string(26, '0'));
    EXPECT_EQ(bits(codeword(t, 250, 4)), std::string(15, '0') + "1010");
    EXPECT_EQ(bits(codeword(t, 5, 7)), "10000101");
    // The threshold is 128, so 200 becomes one zero and 72 in 7 bits, as long as the plain
    // codewords of k = 7.
    EXPECT_EQ(bits(codeword(t, 200, 7)), "01001000");
}

TEST(CodeTables, EdgeDepthsAndLimits) {
    CodeTables t;
    // With two symbols the threshold is 1 and the escape stands for a single value. It needs no
    // raw bits, and each symbol costs one bit.
    makecodetables(t, 1, 2);
    EXPECT_EQ(t.escthreshold[0], 1u);
    EXPECT_EQ(t.escbits[0], 0);
    EXPECT_EQ(t.esclength[0], 1);
    EXPECT_EQ(t.unarylimit[0], 1u);
    EXPECT_EQ(bits(codeword(t, 0, 0)), "1");
    EXPECT_EQ(bits(codeword(t, 1, 0)), "0");

    makecodetables(t, 3, 31);  // the unary part reaches the mask
    // The limit would leave room for 31 - 3 = 28 zeros, but the largest symbol is 7, so the unary
    // part stops there. Symbol 7 is then seven zeros with no closing 1, as long as the codeword of
    // 6.
    EXPECT_EQ(t.escthreshold[0], 7u);
    EXPECT_EQ(t.escbits[0], 0);
    EXPECT_EQ(bits(codeword(t, 6, 0)), "0000001");
    EXPECT_EQ(bits(codeword(t, 7, 0)), "0000000");

    for (int bpp = 1; bpp <= 16; ++bpp) {
        // Depth + 1 is the tightest limit tried here. It leaves one bit of unary part in front of
        // an escape with full-width raw bits.
        makecodetables(t, bpp, bpp + 1);
        // The step between tested values grows with the value, by about a sixteenth of it, so
        // small values are tested one by one and 16-bit depths stay quick.
        for (int k = 0; k < bpp; ++k)
            for (uint32_t v = 0; v < (1u << bpp); v += 1 + (v >> 4))
                ASSERT_LE(codelength(t, v, k), static_cast<uint32_t>(bpp + 1)) << bpp << " " << k << " " << v;
    }

    makecodetables(t, 16, 26);
    // The 10 zeros are 26 - 16. The loop ends at k = 11, where 65535 - 10 * 2048 = 45055 still
    // takes 16 raw bits. At k = 12 the remainder 65535 - 40960 = 24575 fits in 15.
    for (int k = 0; k <= 11; ++k) {
        EXPECT_EQ(t.esclength[k] - t.escbits[k], 10) << k;
        EXPECT_EQ(t.escbits[k], 16) << k;
        EXPECT_EQ(t.esclength[k], 26) << k;
    }
    // At k = 15 the symbol range has just two halves, split at 32768. Each half is one prefix bit
    // and 15 more bits, hence 16 bits on both sides of the threshold.
    EXPECT_EQ(t.escthreshold[15], 32768u);
    for (uint32_t v : {0u, 1u, 32767u, 32768u, 65535u}) EXPECT_EQ(codelength(t, v, 15), 16u) << v;
}

// A reader over `bytes` (padded with zero words) started at their first bit.
BitReader readerover(const std::vector<uint8_t>& bytes) {
    BitReader r;
    // The reader keeps a pointer into the vector and owns nothing, so the vector must stay alive
    // and must not be resized while the reader is in use.
    r.buffer = bytes.data();
    r.size = bytes.size();
    r.ptr = 0;
    initbitreader(r);
    return r;
}

// Codeword bits packed most significant first, as the stream holds them.
struct BitWriter {
    std::vector<uint8_t> bytes;
    // Bits written so far. It is also the position of the next bit, and it does not count the zero
    // padding of the last byte.
    uint64_t n = 0;
    void put(uint32_t code, uint32_t length) {
        for (uint32_t i = length; i-- > 0; ++n) {
            // A byte is appended just before its first bit is due, so a length that is a multiple
            // of 8 leaves no empty byte behind. Bit n lands on mask 0x80 >> (n % 8), with bit 0 as
            // the top bit of the first byte.
            if (n % 8 == 0) bytes.push_back(0);
            if ((code >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        }
    }
};

TEST(CodeTables, EveryCodewordDecodesBack) {
    // The fixed seed makes each run test the same values, so a failure can be reproduced.
    std::mt19937 rng(3);
    // Depth and length limit. Several pairs sit at the tight limit of depth + 1 (1 and 2, 8 and 9,
    // 16 and 17), others go up to 31.
    for (auto [bpp, maxclen] : {std::pair{1, 2}, {2, 5}, {3, 31}, {5, 12}, {8, 26}, {8, 9}, {12, 26}, {16, 26}, {16, 31}, {16, 17}}) {
        CodeTables t;
        makecodetables(t, bpp, maxclen);
        const uint32_t mask = (1u << bpp) - 1;
        for (int k = 0; k < bpp; ++k) {
            BitWriter w;
            std::vector<uint32_t> values;
            // Up to 10 bits each value is coded. Above that the step is a random 1 to 61, which
            // keeps the 16-bit cases short while still landing in both the plain and the escaped
            // range.
            for (uint32_t v = 0; v <= mask; v += (bpp > 10 ? 1 + static_cast<uint32_t>(rng() % 61) : 1)) {
                const Codeword cw = codeword(t, v, k);
                ASSERT_EQ(cw.length, codelength(t, v, k));
                ASSERT_LE(cw.length, static_cast<uint32_t>(maxclen));
                w.put(cw.code, cw.length);
                values.push_back(v);
            }
            // Through the decoder's window, which sees zeros past the
            // buffer (bounded) or reads whole words there (unbounded, given
            // room for them).
            auto decodeall = [&](auto bounded) {
                // The mode arrives as a type, so it is a compile-time constant and can serve as a
                // template argument. A failed ASSERT inside this lambda leaves just the lambda,
                // and the loops outside carry on.
                constexpr bool Bounded = decltype(bounded)::value;
                std::vector<uint8_t> bytes = w.bytes;
                if (!Bounded) bytes.resize(bytes.size() + 16);
                BitReader r = readerover(bytes);
                BitWindow<Bounded> win = openwindow<Bounded>(r);
                for (uint32_t v : values) {
                    std::size_t decoded;
                    uint32_t len;
                    // Taken before the window moves, since advance() below is given this value
                    // together with the decoded length.
                    const uint64_t after = win.after();
                    ASSERT_TRUE(detail::symbolat(t, win.x, t.kentries[k], mask, decoded, len));
                    ASSERT_EQ(decoded, v) << bpp << " " << maxclen << " " << k << (Bounded ? " bounded" : "");
                    ASSERT_EQ(len, codelength(t, v, k));
                    win.advance(len, after);
                }
                // The window works apart from the reader. Closing it hands the position back, and
                // this must come before bitposition() is compared with the number of bits written.
                closewindow(win, r);
                ASSERT_EQ(r.bitposition(), static_cast<int64_t>(w.n));
            };
            decodeall(std::true_type{});
            decodeall(std::false_type{});
        }
    }
}

TEST(BitWindow, NeverReadsPastItsBuffer) {
    const std::vector<uint8_t> bytes = {0xFF, 0x00, 0xAA, 0x55, 0x12, 0x34};  // not a whole number of words
    BitReader r = readerover(bytes);
    BitWindow<true> w = openwindow<true>(r);
    // The next unread bit is the top bit of x, so the upper half shows the next 32 bits of the
    // stream in byte order.
    EXPECT_EQ(w.x >> 32, 0xFF00AA55u);
    w.advance(16, w.after());
    EXPECT_EQ(w.x >> 32, 0xAA551234u);
    w.advance(16, w.after());
    for (int i = 0; i < 9; ++i) w.advance(31, w.after());  // zeros beyond the end, and no out-of-bounds load
    EXPECT_EQ(w.x, 0u);
    closewindow(w, r);
    // The position keeps counting past the 48 real bits: 16 + 16 + 9 * 31 = 311.
    EXPECT_EQ(r.bitposition(), 311);
}

// Bucket count / start / coarse map count for every depth and structure.
TEST(Model, LayoutForEveryDepth) {
    // Indexed by depth - 1, then by structure 1, 3, 5. Up to 9 bits, start equals the number of
    // contexts and there is no coarse map. Above that the counts fit one coarse entry for each 256
    // contexts from start on: depth 10 with structure 3 has 1024 - 255 = 769 of them, so 4
    // entries.
    const int expected[16][3][3] = {
        {{2, 2, 0}, {2, 2, 0}, {2, 2, 0}},           {{4, 4, 0}, {2, 4, 0}, {2, 4, 0}},
        {{5, 8, 0}, {3, 8, 0}, {2, 8, 0}},           {{7, 16, 0}, {4, 16, 0}, {3, 16, 0}},
        {{9, 32, 0}, {5, 32, 0}, {3, 32, 0}},        {{11, 64, 0}, {6, 64, 0}, {4, 64, 0}},
        {{13, 128, 0}, {7, 128, 0}, {4, 128, 0}},    {{15, 256, 0}, {8, 256, 0}, {5, 256, 0}},
        {{17, 512, 0}, {9, 512, 0}, {5, 512, 0}},    {{19, 511, 3}, {10, 255, 4}, {6, 85, 4}},
        {{21, 511, 7}, {11, 255, 8}, {6, 85, 8}},    {{23, 511, 15}, {12, 255, 16}, {7, 85, 16}},
        {{25, 511, 31}, {13, 255, 32}, {7, 85, 32}}, {{27, 511, 63}, {14, 255, 64}, {8, 85, 64}},
        {{29, 511, 127}, {15, 255, 128}, {8, 85, 128}}, {{31, 511, 255}, {16, 255, 256}, {9, 85, 256}},
    };
    for (int bpp = 1; bpp <= 16; ++bpp) {
        for (int e = 0; e < 3; ++e) {
            AlignedRegistry registry;
            ContextModel m;
            // 2 * e + 1 turns the column 0, 1, 2 into the structure 1, 3, 5.
            findmodelparams(m, registry, bpp, 2 * e + 1);
            EXPECT_EQ(static_cast<int>(m.buckets), expected[bpp - 1][e][0]) << bpp << " " << 2 * e + 1;
            EXPECT_EQ(static_cast<int>(m.start), expected[bpp - 1][e][1]) << bpp << " " << 2 * e + 1;
            EXPECT_EQ(static_cast<int>(m.coarsecount), expected[bpp - 1][e][2]) << bpp << " " << 2 * e + 1;
            // The coarse map is a fourth block, taken just at depths that have one.
            EXPECT_EQ(registry.live(), m.coarsecount ? 4 : 3);
            // Every context has a bucket; buckets are consecutive and start at k = bpp - 1.
            Bucket* previous = contextbucket(m, 0);
            EXPECT_EQ(previous, &m.bucketrecords[0]);
            for (uint32_t c = 1; c < m.contexts; ++c) {
                Bucket* b = contextbucket(m, c);
                // Neighbouring contexts share a bucket or move on by one, so no bucket is skipped.
                // With the check on the last bucket after the loop, this shows that each bucket
                // serves some context.
                ASSERT_TRUE(b == previous || b == previous + 1) << bpp << " " << c;
                ASSERT_EQ(b->k, bpp - 1);
                previous = b;
            }
            EXPECT_EQ(previous, &m.bucketrecords[m.buckets - 1]);
            // Structure 3 doubles its buckets, so each octave of contexts
            // (2^o - 1 to 2^(o+1) - 2) lies in one, which holds the octave's
            // entry; structure 1 splits octaves from 2 bits on.
            if (e == 1) {
                EXPECT_TRUE(m.octaves) << bpp;
            }
            if (e == 0 && bpp >= 2) {
                EXPECT_FALSE(m.octaves) << bpp;
            }
            // Applies to whichever structure reports octaves. Structure 5, and structure 1 at one
            // bit, have no fixed expectation above and are checked here just if they report it.
            if (m.octaves)
                for (uint32_t c = 0; c < m.contexts; ++c) {
                    const Bucket* b = contextbucket(m, c);
                    const std::size_t slot = octaveslot(c);
                    ASSERT_TRUE(b->firstoctave <= slot && slot <= b->lastoctave) << bpp << " " << c;
                }
            // Freeing the model must return its blocks to the registry, so the live count falls
            // back to 0 before the next layout is built.
            statfree(m);
            EXPECT_EQ(registry.live(), 0);
        }
    }
}

// The first context of each bucket.
std::vector<uint32_t> bucketstarts(int bpp, int evol) {
    AlignedRegistry registry;
    ContextModel m;
    findmodelparams(m, registry, bpp, evol);
    std::vector<uint32_t> starts;
    // A new bucket shows as a change between neighbouring contexts. This is enough because buckets
    // are laid out in context order, which the layout test checks. Context 0 has no left neighbour
    // and is taken as a start.
    for (uint32_t c = 0; c < m.contexts; ++c)
        if (c == 0 || contextbucket(m, c) != contextbucket(m, c - 1)) starts.push_back(c);
    return starts;
}

TEST(Model, NamedLayouts) {
    using V = std::vector<uint32_t>;
    EXPECT_EQ(bucketstarts(1, 1), (V{0, 1}));
    // Structure 3 has bucket widths 1, 2, 4 and so on, so the starts are 2^i - 1.
    EXPECT_EQ(bucketstarts(8, 3), (V{0, 1, 3, 7, 15, 31, 63, 127}));
    EXPECT_EQ(bucketstarts(9, 3), (V{0, 1, 3, 7, 15, 31, 63, 127, 255}));
    EXPECT_EQ(bucketstarts(10, 3), (V{0, 1, 3, 7, 15, 31, 63, 127, 255, 511}));
    // Structure 5 has widths that grow by a factor of 4: 0 + 1 = 1, 1 + 4 = 5, 5 + 16 = 21, 21 +
    // 64 = 85.
    EXPECT_EQ(bucketstarts(16, 5), (V{0, 1, 5, 21, 85, 341, 1365, 5461, 21845}));
    // Structure 1 cuts the top octave, which begins at 32767, into halves of 16384 contexts, and
    // 32767 + 16384 = 49151.
    EXPECT_EQ(bucketstarts(16, 1).back(), 49151u);
    EXPECT_EQ(bucketstarts(16, 1).end()[-2], 32767u);

    AlignedRegistry registry;
    ContextModel m;
    findmodelparams(m, registry, 10, 3);
    // The first coarse entry covers contexts 255 to 510, which is exactly one bucket of this
    // layout. The last bucket runs from 511 to 1023, so the other three entries point to it.
    EXPECT_EQ(m.coarsemap[0], contextbucket(m, 255));
    EXPECT_EQ(m.coarsemap[0], contextbucket(m, 510));
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(m.coarsemap[j], contextbucket(m, 1023));
}

TEST(Model, ObsoleteStructuresAreRefused) {
    // Even values inside the range get one message and values outside it another. Both carry the
    // same code, so the text is what tells them apart.
    for (auto [evol, message] : {std::pair{0, "findmodelparams(): evol value obsolete!!!"},
                                 {2, "findmodelparams(): evol value obsolete!!!"},
                                 {4, "findmodelparams(): evol value obsolete!!!"},
                                 {6, "findmodelparams(): evol out of range!!!"},
                                 {-1, "findmodelparams(): evol out of range!!!"}}) {
        AlignedRegistry registry;
        ContextModel m;
        try {
            findmodelparams(m, registry, 8, evol);
            // Reached when nothing was thrown. Without it a value that is wrongly accepted would
            // pass the test unnoticed.
            ADD_FAILURE() << evol;
        } catch (const VorkenError& e) {
            EXPECT_STREQ(e.message(), message);
            EXPECT_EQ(e.code(), 100);
        }
    }
}

TEST(Model, FullRegistryMeansNoMemory) {
    AlignedRegistry registry;
    std::vector<AlignedBlock> taken;
    // The blocks are held in a vector so that they stay registered while the model asks for its
    // own three at this depth. The vector is declared after the registry and is therefore
    // destroyed before it.
    for (int i = 0; i < 14; ++i) taken.emplace_back(registry, registry.alignedalloc(8));
    ContextModel m;
    try {
        findmodelparams(m, registry, 8, 3);
        ADD_FAILURE();
    } catch (const VorkenError& e) {
        EXPECT_STREQ(e.message(), "no memory for model allocation");
        EXPECT_EQ(e.code(), 4);
    }
}

TEST(Model, TiesGoToTheLargestParameterAndHalving) {
    CodeTables t;
    makecodetables(t, 2, 5);
    uint32_t counters[16] = {};
    // The bucket points at the caller's counters, which is why the array can be read directly
    // after an update.
    Bucket b{counters, 1, 0, 0};
    // Symbol 1 is 01 for k = 0 and 11 for k = 1. Both counters reach 2, and the tie must go to the
    // larger parameter.
    updatebucket(b, 1, 1000, t, 2);  // symbol 1 costs 2 bits under both parameters
    EXPECT_EQ(b.k, 1);
    EXPECT_EQ(counters[0], 2u);
    EXPECT_EQ(counters[1], 2u);

    makecodetables(t, 4, 8);
    uint32_t c4[16] = {};
    Bucket b4{c4, 3, 0, 0};
    // Symbol 3 costs 4, 3, 3 and 4 bits for k = 0 to 3. The tie at 3 between k = 1 and k = 2 goes
    // to 2.
    updatebucket(b4, 3, 110, t, 4);  // the worked example's first update
    EXPECT_EQ(std::vector<uint32_t>(c4, c4 + 4), (std::vector<uint32_t>{4, 3, 3, 4}));
    EXPECT_EQ(b4.k, 2);

    // min equal to the threshold keeps the counters; one above halves them.
    uint32_t h[16] = {10, 11, 12, 13};
    Bucket bh{h, 3, 0, 0};
    updatebucket(bh, 0, 11, t, 4);  // costs 1, 2, 3, 4: 11, 13, 15, 17
    EXPECT_EQ(std::vector<uint32_t>(h, h + 4), (std::vector<uint32_t>{11, 13, 15, 17}));
    // Halving rounds down: 15 becomes 7 and 21 becomes 10. It happens after the costs are added,
    // and the counters left by the previous update are the input here.
    updatebucket(bh, 0, 11, t, 4);  // 12, 15, 18, 21: min 12 > 11
    EXPECT_EQ(std::vector<uint32_t>(h, h + 4), (std::vector<uint32_t>{6, 7, 9, 10}));
    EXPECT_EQ(bh.k, 0);
}

TEST(Schedule, FixedTablesAndDraws) {
    uint32_t sum = 0, weighted = 0;
    // Two checksums over the table, both wrapping modulo 2^32. The plain sum catches a changed
    // entry, and the weighted one also catches entries that have swapped places.
    for (uint32_t i = 0; i < 256; ++i) {
        sum += randomtable[i];
        weighted += (i + 1) * randomtable[i];
    }
    EXPECT_EQ(sum, 0x38282680u);
    EXPECT_EQ(weighted, 0x7378f312u);
    EXPECT_EQ(randomtable[0], 0x02c57542u);
    EXPECT_EQ(randomtable[255], 0xe1fed4d5u);
    EXPECT_EQ(triggertable[1][0], 110);
    EXPECT_EQ(triggertable[2][10], 160);

    UpdateSchedule s;
    // The position names the entry drawn last and moves before each draw. From 255 it wraps to 0,
    // so the first draw is entry 0, and the 257th draw is entry 0 again.
    s.randpos = 255;
    EXPECT_EQ(nextrandom(s), randomtable[0]);
    for (int i = 1; i < 255; ++i) nextrandom(s);
    EXPECT_EQ(nextrandom(s), randomtable[255]);
    EXPECT_EQ(nextrandom(s), randomtable[0]);
}

TEST(Schedule, Thresholds) {
    AlignedRegistry registry;
    Coder coder = makecoder(registry, CoderSetup{8, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 15, .wminext = 1}});
    statinit(coder);
    // A trigger of 0 selects the table, whose first entry for structure 3 is 110. No wait is left
    // at the start, so the first pixel is an update point.
    EXPECT_EQ(coder.schedule.halvethreshold, 110u);
    EXPECT_EQ(coder.schedule.waitleft, 0u);
    EXPECT_EQ(coder.schedule.wmileft, 1u);
    // Thresholds for indices 1 to 15. The table's last column serves index 10 and above, hence the
    // run of equal values at the end.
    const uint32_t evol3[] = {550, 900, 800, 550, 400, 350, 250, 140, 160, 140, 140, 140, 140, 140, 140};
    for (uint32_t expected : evol3) {
        stepindex(coder);
        EXPECT_EQ(coder.schedule.halvethreshold, expected) << coder.schedule.wmi;
    }
    statfree(coder);

    // A trigger other than 0 replaces the table at each index, so stepping must leave the
    // threshold at 500.
    Coder fixed = makecoder(registry, CoderSetup{8, {.evol = 5, .trigger = 500, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 2048}});
    statinit(fixed);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fixed.schedule.halvethreshold, 500u);
        stepindex(fixed);
    }
    statfree(fixed);
}

// A plain, pixel-at-a-time encoder written from the schedule's closed form:
// pixel n is coded at index i(n) = min(wmimax, wmistart + n / wminext); the
// update points are u0 = 0 and u(j+1) = u(j) + 1 + (randomtable[j] & mask(i(u(j)))).
std::vector<uint8_t> referenceencode(const CoderSetup& p, const std::vector<std::vector<uint16_t>>& rows) {
    AlignedRegistry registry;
    ContextModel m;
    findmodelparams(m, registry, p.bpp, p.p.evol);
    CodeTables t;
    makecodetables(t, p.bpp, p.p.maxclen);
    BitWriter w;
    // Pixels and draws are counted across rows, because the schedule does not restart at a new
    // row. nextupdate starts at 0, which makes the very first pixel an update point.
    uint64_t n = 0, nextupdate = 0, draws = 0;
    uint32_t rowcontext = 0;
    for (const auto& row : rows) {
        uint32_t context = rowcontext;
        for (uint16_t s : row) {
            const uint64_t step = n / p.p.wminext;
            // With wmistart = 2, wmimax = 9 and wminext = 4, pixels 0 to 3 use index 2, pixels 4
            // to 7 use index 3, and from pixel 28 on the index stays at 9.
            const int i = static_cast<int>(std::min<uint64_t>(p.p.wmimax, p.p.wmistart + step));
            Bucket* b = contextbucket(m, context);
            // The codeword is made before the bucket is updated. A decoder has to know k before it
            // knows the symbol, so the update can affect later pixels alone.
            const Codeword cw = codeword(t, s, b->k);
            w.put(cw.code, cw.length);
            if (n == nextupdate) {
                const uint32_t threshold = p.p.trigger ? static_cast<uint32_t>(p.p.trigger) : triggertable[p.p.evol / 2][std::min(i, 10)];
                updatebucket(*b, s, threshold, t, p.bpp);
                // The gap is drawn with the index of the pixel just updated. Index 0 gives mask 0
                // and an update at each pixel, while index 3 gives mask 7 and skips 0 to 7 pixels.
                // The draw number wraps at the table's 256 entries.
                nextupdate = n + 1 + (randomtable[draws++ & 255] & ((1u << i) - 1));
            }
            context = s;
            ++n;
        }
        // Within a row the context is the symbol to the left. The first pixel has none and takes
        // the first symbol of the row before, or 0 in the first row. An empty row leaves it
        // unchanged.
        if (!row.empty()) rowcontext = row[0];
    }
    return w.bytes;
}

// Encodes rows with the row coder the way the compression pipeline does.
template <typename T>
std::vector<uint8_t> encode(const CoderSetup& p, const std::vector<std::vector<uint16_t>>& rows) {
    AlignedRegistry registry;
    Coder coder(registry, p.bpp, p.p);
    statinit(coder);
    std::vector<uint8_t> out;
    uint32_t context = 0;
    // The sink lives across rows, since a row may end inside a 32-bit word and the next one
    // continues there.
    BitSink sink;
    std::vector<uint8_t> buffer;
    for (const auto& row : rows) {
        std::vector<T> symbols(row.begin(), row.end());
        // One word for each symbol is enough, as the length limits used here stay at 31 bits or
        // less. The extra word holds bits carried over from the row before.
        buffer.resize(4 * row.size() + 4);
        // An unfinished word was stored with the previous row. It moves back to the front of the
        // buffer and leaves the output, so the coder can complete it without the word appearing
        // twice.
        if (sink.bits) std::copy(out.end() - 4, out.end(), buffer.begin()), out.resize(out.size() - 4);
        // Set again for each row, because the resize may have moved the buffer.
        sink.buffer = buffer.data();
        sink.bytes = 0;
        encoderow<T>(coder, context, symbols.data(), static_cast<uint32_t>(row.size()), sink);
        // The byte count covers finished words. An unfinished word adds its 4 bytes, and the next
        // row or the final trim takes them off again.
        out.insert(out.end(), buffer.begin(), buffer.begin() + sink.bytes + (sink.bits ? 4 : 0));
        if (!row.empty()) context = row[0];
    }
    // Cuts the last word down to the bytes in use. With 2 bits pending, 4 bytes go and (2 + 7) >>
    // 3 = 1 comes back.
    if (sink.bits) out.resize(out.size() - 4 + ((sink.bits + 7) >> 3));
    statfree(coder);
    return out;
}

template <typename T>
std::vector<std::vector<uint16_t>> decode(const CoderSetup& p, std::vector<uint8_t> stream,
                                          const std::vector<std::size_t>& widths) {
    AlignedRegistry registry;
    Coder coder(registry, p.bpp, p.p);
    BitReader r;
    // The stream was taken by value, so this room for the reader's word loads is added to a
    // private copy.
    stream.resize(stream.size() + 8);
    r.buffer = stream.data();
    r.size = stream.size();
    statinitdecompress(coder, r);
    std::vector<std::vector<uint16_t>> rows;
    uint32_t context = 0;
    for (std::size_t width : widths) {
        std::vector<T> symbols(width);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(decoderow<T>(coder, context, symbols.data(), static_cast<uint32_t>(width), r), 0);
        rows.emplace_back(symbols.begin(), symbols.end());
        // Mirrors the encoder: the first symbol of this row is the context for the next one. If
        // the two sides differed here, the rows after the first would be read with the wrong
        // buckets.
        if (width) context = symbols[0];
    }
    statfree(coder);
    return rows;
}

TEST(RowCoder, WorkedExample) {
    const CoderSetup p{4, {.evol = 3, .trigger = 0, .maxclen = 8, .wmistart = 0, .wmimax = 0, .wminext = 1}};
    // Each bucket starts at k = 3. Symbol 3 gives 1011 and moves bucket 0 to k = 2, then 0 gives
    // 1000 and 5 gives 0101. By then the bucket of contexts 3 to 6 is at k = 0, so 15 is an
    // escape, 0000 and 15 - 4 = 1011. The second row is 1010, 1010, 110, 110. Together 34 bits,
    // hence 5 bytes.
    const std::vector<std::vector<uint16_t>> rows = {{3, 0, 5, 15}, {2, 2, 2, 2}};
    const std::vector<uint8_t> expected = {0xB8, 0x50, 0xBA, 0xAD, 0x80};
    EXPECT_EQ(encode<uint8_t>(p, rows), expected);
    EXPECT_EQ(encode<uint16_t>(p, rows), expected);
    EXPECT_EQ(referenceencode(p, rows), expected);
    EXPECT_EQ(decode<uint8_t>(p, expected, {4, 4}), rows);
    EXPECT_EQ(decode<uint16_t>(p, expected, {4, 4}), rows);
}

// Random symbol rows across runs, rows and word boundaries, for many
// parameter sets: the row coders write what the closed form says, on both
// symbol widths, and read it back.
TEST(RowCoder, AgreesWithTheClosedFormAndRoundTrips) {
    std::mt19937 rng(11);
    // The sets mix table and fixed triggers, tight and wide length limits, and moving and fixed
    // indices. The longest input is 9 * 101 = 909 pixels, so the set with wminext = 2048 stays at
    // its starting index.
    const CoderSetup params[] = {
        {4, {.evol = 3, .trigger = 0, .maxclen = 8, .wmistart = 0, .wmimax = 0, .wminext = 1}},
        {1, {.evol = 3, .trigger = 0, .maxclen = 2, .wmistart = 0, .wmimax = 15, .wminext = 1}},
        {8, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 2048}},
        {8, {.evol = 1, .trigger = 0, .maxclen = 9, .wmistart = 0, .wmimax = 15, .wminext = 1}},
        {8, {.evol = 5, .trigger = 500, .maxclen = 31, .wmistart = 2, .wmimax = 9, .wminext = 4}},
        {3, {.evol = 1, .trigger = 10, .maxclen = 31, .wmistart = 0, .wmimax = 3, .wminext = 2}},   {12, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 64}},
        {16, {.evol = 5, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 15, .wminext = 1}},
        {16, {.evol = 1, .trigger = 2000, .maxclen = 17, .wmistart = 5, .wmimax = 5, .wminext = 8}},
        {10, {.evol = 3, .trigger = 0, .maxclen = 20, .wmistart = 1, .wmimax = 8, .wminext = 16}},
        {16, {.evol = 3, .trigger = 0, .maxclen = 31, .wmistart = 0, .wmimax = 6, .wminext = 128}},
        {7, {.evol = 5, .trigger = 0, .maxclen = 12, .wmistart = 15, .wmimax = 15, .wminext = 1}},
    };
    for (const CoderSetup& p : params) {
        const uint32_t mask = (1u << p.bpp) - 1;
        for (std::size_t width : {1u, 3u, 17u, 101u}) {
            // One-pixel rows take their context from the row above each time. More of them are
            // used so that there are still enough symbols to move the model.
            std::vector<std::vector<uint16_t>> rows(width == 1 ? 40 : 9);
            std::vector<std::size_t> widths;
            for (auto& row : rows) {
                row.resize(width);
                // Mostly small symbols, some large ones, some runs of zeros.
                for (uint16_t& s : row) {
                    const auto pick = static_cast<uint32_t>(rng() % 10);
                    s = static_cast<uint16_t>(pick < 6 ? rng() % 4 : pick < 8 ? 0 : rng() & mask);
                    // The small picks go up to 3, which is too large for a 1-bit depth, so they
                    // are masked as well.
                    s = static_cast<uint16_t>(s & mask);
                }
                widths.push_back(width);
            }
            const std::vector<uint8_t> reference = referenceencode(p, rows);
            const std::vector<uint8_t> stream = encode<uint16_t>(p, rows);
            ASSERT_EQ(stream, reference) << "bpp " << p.bpp << " width " << width;
            ASSERT_EQ(decode<uint16_t>(p, stream, widths), rows) << "bpp " << p.bpp << " width " << width;
            // 8-bit symbols can hold depths up to 8. The same rows must give the same bytes
            // whichever symbol type carries them.
            if (p.bpp <= 8) {
                ASSERT_EQ(encode<uint8_t>(p, rows), reference);
                ASSERT_EQ(decode<uint8_t>(p, stream, widths), rows);
            }
        }
    }
}

// 1-bit rows decoded a word at a time give the symbols the row decoder
// gives, and leave the reader, the schedule and the model as it leaves
// them, row after row: widths on and around word boundaries, schedules
// from an update at every pixel to index steps at every pixel.
TEST(RowCoder, BilevelRowsDecodeAsTheRowDecoder) {
    std::mt19937 rng(3);
    const Params schedules[] = {
        {.evol = 3, .trigger = 0, .maxclen = 2, .wmistart = 0, .wmimax = 6, .wminext = 2048},
        {.evol = 1, .trigger = 0, .maxclen = 31, .wmistart = 0, .wmimax = 0, .wminext = 1},
        {.evol = 5, .trigger = 10, .maxclen = 9, .wmistart = 0, .wmimax = 15, .wminext = 1},
        {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 15, .wmimax = 15, .wminext = 1},
        {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 2, .wmimax = 9, .wminext = 16},
    };
    for (const Params& p : schedules) {
        for (uint32_t width : {1u, 31u, 32u, 33u, 64u, 65u, 96u, 129u}) {
            std::vector<std::vector<uint16_t>> rows(width == 1 ? 300 : 12);
            for (auto& row : rows) {
                row.resize(width);
                // About one pixel in seven is 1, so both contexts occur while zeros dominate.
                for (uint16_t& s : row) s = static_cast<uint16_t>(rng() % 7 == 0);
            }
            std::vector<uint8_t> stream = encode<uint8_t>({1, p}, rows);
            stream.resize(stream.size() + 8);
            AlignedRegistry registry;
            // Two coders with equal parameters read the same bytes through separate readers, so a
            // difference in state points to the row decoders and not to the input.
            Coder ours(registry, 1, p), theirs(registry, 1, p);
            BitReader r, q;
            r.buffer = q.buffer = stream.data();
            r.size = q.size = stream.size();
            statinitdecompress(ours, r);
            statinitdecompress(theirs, q);
            uint32_t context = 0;
            std::vector<uint64_t> words((width + 63) / 64);
            std::vector<uint8_t> symbols(width);
            for (std::size_t y = 0; y < rows.size(); ++y) {
                SCOPED_TRACE("wm " + std::to_string(p.wmistart) + " " + std::to_string(p.wmimax) + " " +
                             std::to_string(p.wminext) + ", width " + std::to_string(width) + ", row " +
                             std::to_string(y));
                decodebilevelrow(ours, context, words.data(), width, r);
                ASSERT_EQ(decoderow<uint8_t>(theirs, context, symbols.data(), width, q), 0);
                for (uint32_t i = 0; i < width; ++i) ASSERT_EQ(bilevelbit(words.data(), i), symbols[i]);
                // The bits past the width in the last word must be zero. For width 65 these are
                // bits 65 to 127, and for width 64 there are none.
                for (uint32_t i = width; i % 64 != 0; ++i) ASSERT_EQ(bilevelbit(words.data(), i), 0u);
                // The reader's raw fields are compared, not just its position, so a later row
                // could be read by either decoder from here.
                ASSERT_EQ(r.bits, q.bits);
                ASSERT_EQ(r.valid, q.valid);
                ASSERT_EQ(r.ptr, q.ptr);
                const UpdateSchedule &a = ours.schedule, &b = theirs.schedule;
                ASSERT_EQ(std::vector<uint32_t>({uint32_t(a.wmi), a.wmileft, a.halvethreshold, a.waitleft, a.randpos}),
                          std::vector<uint32_t>({uint32_t(b.wmi), b.wmileft, b.halvethreshold, b.waitleft, b.randpos}));
                // A 1-bit model has two buckets, and k = 0 is the one parameter at this depth, so
                // one counter for each bucket is the whole model state.
                for (int c = 0; c < 2; ++c) {
                    const Bucket &x = ours.model.bucketrecords[c], &z = theirs.model.bucketrecords[c];
                    ASSERT_EQ(x.counters[0], z.counters[0]);
                    ASSERT_EQ(x.k, z.k);
                }
                context = symbols[0];
            }
            statfree(ours);
            statfree(theirs);
        }
    }
}

// Every way of taking a row (runs of zeros looked for or not, 16-bit
// contexts taken as near or not) reads the same symbols as the plain
// decoder, row after row, and ends where the stream ends: rows with long
// runs of zeros, lone zeros and contexts on both sides of the coarse map's
// start, through the paired and the unpaired loops.
TEST(RowCoder, DecodeStylesReadTheSameSymbols) {
    std::mt19937 rng(17);
    const CoderSetup params[] = {
        {8, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 64}},
        {10, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 64}},
        {16, {.evol = 5, .trigger = 0, .maxclen = 28, .wmistart = 0, .wmimax = 9, .wminext = 32}},
        {16, {.evol = 3, .trigger = 0, .maxclen = 26, .wmistart = 0, .wmimax = 6, .wminext = 64}},
        {16, {.evol = 1, .trigger = 0, .maxclen = 31, .wmistart = 0, .wmimax = 6, .wminext = 64}},
        {12, {.evol = 3, .trigger = 0, .maxclen = 20, .wmistart = 0, .wmimax = 0, .wminext = 1}},
        {2, {.evol = 3, .trigger = 0, .maxclen = 3, .wmistart = 3, .wmimax = 3, .wminext = 1}},
    };
    for (const CoderSetup& p : params) {
        const uint32_t mask = (1u << p.bpp) - 1;
        for (std::size_t width : {9u, 100u, 333u}) {
            std::vector<std::vector<uint16_t>> rows(20);
            std::vector<std::size_t> widths(rows.size(), width);
            for (std::size_t y = 0; y < rows.size(); ++y) {
                rows[y].resize(width);
                // Flat stretches of zeros broken by small and large symbols,
                // and every third row busier, with contexts mostly far from
                // 0, so that the parameters of far buckets move.
                for (std::size_t i = 0; i < width; ++i) {
                    const auto pick = static_cast<uint32_t>(rng() % 32);
                    // In two rows of three, 28 of 32 picks are zero, which gives long runs. In the
                    // third row a quarter are 0 to 7, half are 100 to 3099 and the rest are
                    // random. The mask below then folds each value into the depth.
                    const auto s = y % 3 == 2 ? (pick < 8 ? rng() % 8 : pick < 24 ? 100 + rng() % 3000 : rng())
                                   : pick < 28 ? 0 : pick < 30 ? rng() % 8 : pick < 31 ? 200 + rng() % 200 : rng();
                    rows[y][i] = static_cast<uint16_t>(s & mask);
                }
            }
            const std::vector<uint8_t> stream = encode<uint16_t>(p, rows);
            // The plain decoder is checked against the input first, so a failure further down
            // belongs to the style under test.
            const auto plain = decode<uint16_t>(p, stream, widths);
            ASSERT_EQ(plain, rows);
            for (int way = 0; way < 4; ++way) {
                SCOPED_TRACE("bpp " + std::to_string(p.bpp) + " width " + std::to_string(width) + " way " +
                             std::to_string(way));
                DecodeStyle style;
                // The two low bits of way select the options, so 0 to 3 covers the four
                // combinations.
                style.zeroruns = (way & 1) != 0;
                style.nearcontexts = (way & 2) != 0;
                std::vector<uint8_t> bytes = stream;
                bytes.resize(bytes.size() + 8);
                AlignedRegistry registry;
                // Each way starts with a new coder and reader. Decoding changes the model and the
                // schedule, so they cannot be shared between ways.
                Coder coder(registry, p.bpp, p.p);
                BitReader r;
                r.buffer = bytes.data();
                r.size = bytes.size();
                statinitdecompress(coder, r);
                uint32_t context = 0, runsymbols = 0;
                for (const auto& row : rows) {
                    std::vector<uint16_t> symbols(width);
                    ASSERT_EQ(decoderow<uint16_t>(coder, context, symbols.data(), static_cast<uint32_t>(width), r,
                                                  NoSink{}, InLine{}, &style),
                              0);
                    ASSERT_EQ(symbols, row);
                    context = symbols[0];
                    // The count is added up and cleared after each row, while the style object
                    // itself is kept for the whole image.
                    runsymbols += style.runsymbols;
                    style.runsymbols = 0;
                }
                // Runs are taken by the paired loop (length limits up to
                // 28) in stretches between update points.
                if (style.zeroruns && width > 9 && p.p.maxclen <= 28 && p.p.wmimax >= 6) {
                    EXPECT_GT(runsymbols, 0u) << "no run was taken";
                }
                // The reader ends where the stream's last bit is.
                EXPECT_EQ((r.bitposition() + 7) / 8, static_cast<int64_t>(stream.size()));
                statfree(coder);
            }
        }
    }
}

TEST(RowCoder, SymbolAboveTheDepthIsRefused) {
    AlignedRegistry registry;
    Coder coder = makecoder(registry, CoderSetup{4, {.evol = 3, .trigger = 0, .maxclen = 8, .wmistart = 0, .wmimax = 0, .wminext = 1}});
    // An escape under k = 0 is 4 zeros and 4 raw bits: 4 + 15 = 19 > 15.
    std::vector<uint8_t> stream = {0x0F, 0, 0, 0, 0, 0, 0, 0};
    BitReader r;
    r.buffer = stream.data();
    r.size = stream.size();
    statinitdecompress(coder, r);
    // Set after the initialisation, which starts buckets at k = 3. The index entry for the same
    // bucket is filled along with it, so that both name parameter 0.
    contextbucket(coder.model, 0)->k = 0;
    coder.model.kindex.fill(0, 0, coder.tables.kentries[0]);
    // 77 is above the 4-bit range, so a decoded symbol could not be mistaken for the untouched
    // value.
    uint16_t out[2] = {77, 77};
    // The row decoder reports the bad symbol by returning 1, where a good row gives 0.
    EXPECT_EQ(statdecompressrow<uint16_t>(coder, 0, out, 2, 0, r), 1);
    EXPECT_EQ(out[0], 77);  // nothing stored
    statfree(coder);
}

}  // namespace
