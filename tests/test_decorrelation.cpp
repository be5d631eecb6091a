// Predictors and residual folding on byte rows and 16-bit rows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "decorrelation/bilevel.hpp"
#include "decorrelation/predictors.hpp"
#include "decorrelation/rowgroups.hpp"

using namespace vorken;

namespace {

// Symbols of `cur` under `pred`, through the 16-bit path and, for depths up
// to 8, through the byte path too (which must agree).
std::vector<uint16_t> symbols(const std::vector<uint16_t>& prev, const std::vector<uint16_t>& cur, int row,
                              int bpp, int pred) {
    const auto width = static_cast<uint32_t>(cur.size());
    FoldTables tables;
    std::vector<uint16_t> out(width);
    decorrelaterow(Decorrelation<uint16_t>(width, bpp, pred, tables), prev.data(), cur.data(), row, out.data());
    if (bpp <= 8) {
        makefoldtables<uint8_t>(tables, bpp);
        std::vector<uint8_t> p8(prev.begin(), prev.end()), c8(cur.begin(), cur.end()), o8(width);
        decorrelaterow(Decorrelation<uint8_t>(width, bpp, pred, tables), p8.data(), c8.data(), row, o8.data());
        EXPECT_EQ(std::vector<uint16_t>(o8.begin(), o8.end()), out) << "bpp " << bpp << " pred " << pred;
    }
    return out;
}

using Row = std::vector<uint16_t>;

// The residual is taken modulo 2^bpp and folded so that small ones of either sign give small
// symbols: x becomes 2x, and -x becomes 2x - 1. With A on the left, B above and C above left, -60
// gives 119. Right shifts of negative differences round down, so -3 >> 1 is -2.
TEST(Decorrelation, WorkedExamples) {
    struct Case {
        Row prev, cur;
        int row, bpp, pred;
        Row expected;
    };
    const Case cases[] = {
        {{}, {10, 12, 9}, 0, 8, 1, {20, 4, 5}},       // residuals 10, 2, -3
        {{}, {200}, 0, 8, 1, {111}},                  // 200 is above 127: 2 * (255 - 200) + 1
        {{0}, {200}, 1, 8, 0, {111}},
        {{50}, {200}, 1, 8, 1, {111}},               // column 0 under predictor 1 is predicted as 0
        {{50}, {200}, 1, 8, 2, {211}},                // the others predict B: 150 folds to 211
        {{50}, {200}, 1, 8, 8, {211}},
        {{3, 0}, {10, 8}, 1, 8, 5, {14, 0}},          // 10 + (-3 >> 1) = 8, not 9
        {{3, 10}, {0, 8}, 1, 8, 6, {5, 0}},           // 10 + (-3 >> 1) = 8
        {{10, 200}, {200, 255}, 1, 8, 4, {131, 0}},  // 390 clamps to 255
        {{255, 0}, {0, 0}, 1, 8, 8, {2, 0}},          // -510 >> 2 = -128 clamps to 0
        {{0, 0}, {0, 1}, 1, 1, 1, {0, 1}},            // at 1 bit the symbols are the residuals
        {{0, 0}, {1, 0}, 1, 1, 2, {1, 0}},
        {{0}, {32768}, 1, 16, 2, {65535}},            // residual -32768
        {{7, 9}, {300, 301}, 1, 16, -1, {300, 301}},  // raw copy
        {{7, 9}, {3, 4}, 1, 8, 0, {6, 8}},            // predictor 0 folds the samples
        {{100, 0}, {40, 0}, 1, 8, 3, {119, 199}},     // P = C at column 1
        {{100, 100}, {40, 50}, 1, 8, 7, {119, 39}},  // (40 + 100) >> 1 = 70
    };
    for (const Case& c : cases) {
        // An empty prev stands for a row of zeros of the same width, since the byte path copies
        // the row above even where the top row does not use it.
        Row prev = c.prev.empty() ? Row(c.cur.size()) : c.prev;
        EXPECT_EQ(symbols(prev, c.cur, c.row, c.bpp, c.pred), c.expected)
            << "pred " << c.pred << " bpp " << c.bpp << " first " << c.cur[0];
    }
}

// The row above is filled with 9s so that a predictor reading it in the top row would change the
// symbols. Predictors 1 to 8 all fall back to the left neighbour there, with 0 before the first
// pixel.
TEST(Decorrelation, TopRowUsesTheLeftNeighbour) {
    const Row prev = {9, 9, 9, 9, 9}, cur = {5, 250, 7, 7, 128};
    const Row left = symbols(prev, cur, 0, 8, 1);
    for (int pred = 2; pred <= 8; ++pred) EXPECT_EQ(symbols(prev, cur, 0, 8, pred), left) << pred;
    EXPECT_EQ(symbols(prev, cur, 0, 8, 0), (Row{10, 11, 14, 14, 255}));
    EXPECT_EQ(symbols(prev, cur, 0, 8, -1), cur);
}

TEST(Decorrelation, WidthOne) {
    for (int pred = 0; pred <= 8; ++pred) {
        EXPECT_EQ(symbols({0}, {6}, 0, 4, pred), Row{12}) << pred;
        // Below the top row, predictors 0 and 1 still predict 0 in column 0, so 6 folds to 12. The
        // others predict the 2 above, and the residual 4 folds to 8.
        const Row expected = pred <= 1 ? Row{12} : Row{2 * 4};  // (6 - 2) folded
        EXPECT_EQ(symbols({2}, {6}, 3, 4, pred), expected) << pred;
    }
}

// reconstruct(decorrelate(row)) is the row, for every depth and predictor,
// on both paths, with rows of random and of smooth samples.
TEST(Decorrelation, InverseRestoresRandomRows) {
    std::mt19937 rng(7);
    for (int bpp = 1; bpp <= 16; ++bpp) {
        const uint32_t mask = (1u << bpp) - 1;
        for (int pred = -1; pred <= 8; ++pred) {
            for (uint32_t width : {1u, 2u, 7u, 64u}) {
                Row prev(width), cur(width);
                for (uint32_t i = 0; i < width; ++i) {
                    prev[i] = static_cast<uint16_t>(rng() & mask);
                    cur[i] = static_cast<uint16_t>(rng() % 3 == 0 ? rng() & mask : (prev[i] + rng() % 5) & mask);
                }
                for (int row : {0, 1}) {
                    const Row sym = symbols(prev, cur, row, bpp, pred);
                    FoldTables tables;
                    Row back(width);
                    std::vector<int32_t> room(restoreroomsize(width));
                    const Decorrelation<uint16_t> d16(width, bpp, pred, tables);
                    preparerestoreroom(room.data(), d16);
                    reconstructrow(d16, prev.data(), back.data(), row, sym.data(), room.data());
                    ASSERT_EQ(back, cur) << "bpp " << bpp << " pred " << pred << " width " << width;
                    for (uint16_t s : sym) ASSERT_LE(s, mask);
                    if (bpp > 8) continue;
                    makefoldtables<uint8_t>(tables, bpp);
                    const Decorrelation<uint8_t> d8(width, bpp, pred, tables);
                    preparerestoreroom(room.data(), d8);
                    std::vector<uint8_t> p8(prev.begin(), prev.end()), s8(sym.begin(), sym.end()), b8(width);
                    reconstructrow(d8, p8.data(), b8.data(), row, s8.data(), room.data());
                    ASSERT_EQ(Row(b8.begin(), b8.end()), cur) << "byte path, bpp " << bpp << " pred " << pred;
                }
            }
        }
    }
}

// Runs of zero symbols handed over at once restore what the same symbols
// handed over one by one restore: runs in flat areas, where every
// prediction is the sample before it, and runs across edges.
TEST(Decorrelation, RunsOfZerosRestoreAsOneByOne) {
    std::mt19937 rng(9);
    for (int bpp : {4, 8, 10, 16}) {
        const uint32_t mask = (1u << bpp) - 1;
        for (int pred = -1; pred <= 8; ++pred) {
            const uint32_t width = 96;
            Row prev(width);
            for (uint32_t i = 0; i < width; ++i) prev[i] = static_cast<uint16_t>(i < 40 ? 7 : i < 60 ? mask : rng() & mask);
            Row sym(width);
            for (uint32_t i = 0; i < width; ++i) sym[i] = static_cast<uint16_t>(rng() % 5 == 0 ? rng() & mask : 0);
            // The zeros from column 2 to 50, from 55 to 95, and single ones.
            std::fill(sym.begin() + 2, sym.begin() + 51, 0);
            std::fill(sym.begin() + 55, sym.end(), 0);
            for (int row : {0, 1}) {
                // Both row types: the byte path unfolds through its table.
                auto restore = [&]<typename T>(T, bool asruns) {
                    FoldTables tables = makefoldtables<T>(bpp);
                    const Decorrelation<T> d(width, bpp, pred, tables);
                    std::vector<int32_t> room(restoreroomsize(width));
                    preparerestoreroom(room.data(), d);
                    const std::vector<T> above(prev.begin(), prev.end());
                    std::vector<T> out(width);
                    withrowrestorer(d, above.data(), out.data(), row, room.data(), [&](auto restorer) {
                        for (uint32_t i = 0; i < width;) {
                            uint32_t n = 0;
                            while (asruns && i + n < width && sym[i + n] == 0) ++n;
                            if (n > 0) {
                                restorer.putzeros(i, n);
                                i += n;
                            } else {
                                restorer.put(i, sym[i]);
                                ++i;
                            }
                        }
                    });
                    return Row(out.begin(), out.end());
                };
                const Row one = restore(uint16_t{}, false), runs = restore(uint16_t{}, true);
                if (bpp <= 8) {
                    ASSERT_EQ(restore(uint8_t{}, false), one) << "bpp " << bpp << " pred " << pred;
                    ASSERT_EQ(restore(uint8_t{}, true), one) << "bpp " << bpp << " pred " << pred;
                }
                ASSERT_EQ(runs, one) << "bpp " << bpp << " pred " << pred << " row " << row;
            }
        }
    }
}

// Up to eight rows restored side by side restore what the same rows
// restored one after the other do: every predictor that reads the row
// above, both row types, widths around the eight-step blocks, groups of 1
// to 8 rows, and the steps taken in uneven pieces (as a row above that is
// still being restored hands them over). Symbols up to the depth's largest,
// in flat stretches and at random, so that predictions clamp both ways.
TEST(Decorrelation, RowGroupsRestoreAsRowByRow) {
    std::mt19937 rng(11);
    auto check = [&]<typename T>(T, int bpp) {
        const uint32_t mask = (1u << bpp) - 1;
        for (int pred = 2; pred <= 8; ++pred) {
            for (uint32_t width : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 67u, 300u}) {
                for (uint32_t n = 1; n <= 8; ++n) {
                    FoldTables tables = makefoldtables<T>(bpp);
                    const Decorrelation<T> d(width, bpp, pred, tables);
                    std::vector<T> above(width);
                    for (auto& a : above) a = static_cast<T>(rng() % 4 == 0 ? mask : rng() & mask);
                    std::vector<std::vector<T>> symbols(n, std::vector<T>(width));
                    for (auto& row : symbols)
                        for (auto& s : row) s = static_cast<T>(rng() % 3 == 0 ? rng() & mask : rng() % 3);
                    // Row by row: each row restored below the one before.
                    std::vector<std::vector<T>> expected(n, std::vector<T>(width));
                    std::vector<int32_t> room(restoreroomsize(width));
                    preparerestoreroom(room.data(), d);
                    for (uint32_t i = 0; i < n; ++i)
                        reconstructrow(d, i == 0 ? above.data() : expected[i - 1].data(), expected[i].data(), 1,
                                       symbols[i].data(), room.data());
                    // Side by side, the steps in pieces of 1 to 40.
                    std::vector<std::vector<T>> rows(n, std::vector<T>(width, T{0x5A}));
                    std::vector<T> spare(width);
                    const T* in[8];
                    T* out[8];
                    for (uint32_t i = 0; i < n; ++i) in[i] = symbols[i].data(), out[i] = rows[i].data();
                    detail::withpredictor(1, pred, [&](auto p) {
                        constexpr int P = decltype(p)::value;
                        if constexpr (P >= 2) {
                            RowGroupRestorer<T, P> group(d, in, out, n, spare.data());
                            for (uint32_t t = 0; t < group.steps();) {
                                const uint32_t to = std::min(group.steps(), t + 1 + static_cast<uint32_t>(rng() % 40));
                                group.take(above.data(), t, to);
                                t = to;
                            }
                        }
                    });
                    ASSERT_EQ(rows, expected) << "bpp " << bpp << " pred " << pred << " width " << width << " rows " << n;
                }
            }
        }
    };
    for (int bpp : {2, 5, 8}) check(uint8_t{}, bpp);
    for (int bpp : {9, 12, 16}) check(uint16_t{}, bpp);
}

// 1-bit rows restored a word at a time: the symbols of random rows, from
// the sample-by-sample decorrelation, come back to the same samples, with
// rows ending on and around word boundaries.
TEST(Decorrelation, BilevelRowsRestoreAsSampleBySample) {
    std::mt19937 rng(5);
    for (int pred = -1; pred <= 8; ++pred) {
        for (uint32_t width : {1u, 2u, 8u, 9u, 63u, 64u, 65u, 128u, 200u}) {
            const uint32_t n = (width + 63) / 64;
            Row prev(width), cur(width);
            for (uint32_t i = 0; i < width; ++i) {
                prev[i] = static_cast<uint16_t>(rng() & 1);
                // Runs as well as noise, so that every neighbourhood occurs.
                cur[i] = static_cast<uint16_t>(rng() % 4 == 0 ? rng() & 1 : prev[i]);
            }
            std::vector<uint64_t> above(n), words(n);
            for (uint32_t i = 0; i < width; ++i) above[i / 64] |= uint64_t{prev[i]} << (63 - i % 64);
            for (int row : {0, 1}) {
                const Row sym = symbols(prev, cur, row, 1, pred);
                std::fill(words.begin(), words.end(), 0);
                for (uint32_t i = 0; i < width; ++i) words[i / 64] |= uint64_t{sym[i]} << (63 - i % 64);
                restorebilevelrow(above.data(), words.data(), n, makebilevelpredictor(row, pred));
                std::vector<uint8_t> b8(width);
                Row b16(width);
                expandbilevelrow(words.data(), width, b8.data());
                expandbilevelrow(words.data(), width, b16.data());
                ASSERT_EQ(Row(b8.begin(), b8.end()), cur) << "pred " << pred << " width " << width << " row " << row;
                ASSERT_EQ(b16, cur) << "pred " << pred << " width " << width << " row " << row;
            }
        }
    }
}

TEST(Decorrelation, FoldingBothWays) {
    FoldTables t;
    makefoldtables<uint8_t>(t, 3);
    const uint8_t fold[8] = {0, 2, 4, 6, 7, 5, 3, 1};
    const uint32_t unfold[8] = {0, 7, 1, 6, 2, 5, 3, 4};
    const Folding<uint8_t> bytes(t, 7);
    const Folding<uint16_t> computed(t, 7);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(bytes.fold(i), fold[i]);
        EXPECT_EQ(computed.fold(i), fold[i]);
        EXPECT_EQ(bytes.unfold(static_cast<uint8_t>(i)), unfold[i]);
        EXPECT_EQ(computed.unfold(static_cast<uint16_t>(i)), unfold[i]);
    }
    for (int i = 8; i < 256; ++i) EXPECT_EQ(t.unfoldtable[i], 0u);  // untouched
}

}  // namespace
