// Parameters and their validation, and the aligned buffer registry.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/aligned.hpp"
#include "common/errors.hpp"
#include "common/limits.hpp"
#include "frontend/settings.hpp"
#include "library/run.hpp"

using namespace vorken;

namespace {

// The message and code a call fails with, or "" and 0 when it passes.
std::pair<std::string, int> failure(const std::function<void()>& f) {
    try {
        // Only VorkenError becomes a result; any other exception passes through and GoogleTest
        // reports it as a failure of the calling test.
        f();
    } catch (const VorkenError& e) {
        return {e.message(), e.code()};
    }
    return {"", 0};
}

// Conversion skips leading blanks, takes one sign, then reads digits up to the first other
// character, so "2x" gives 2 and text without digits gives 0. Twenty nines exceed even 64 bits, so
// the clamp has to act while digits accumulate, not after.
TEST(Convert, LikeAtoiWithSaturation) {
    const std::pair<const char*, int> cases[] = {
        {"12", 12},          {"  \t-7", -7},        {"+5", 5},      {"2x", 2},
        {"", 0},             {"abc", 0},            {"-", 0},       {"007", 7},
        {"2147483647", INT_MAX}, {"2147483648", INT_MAX}, {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN}, {"-99999999999", INT_MIN}, {"3 4", 3},
    };
    for (auto [text, value] : cases) EXPECT_EQ(convertarg(text), value) << text;
}

TEST(Parser, DefaultsAndLastOccurrence) {
    Settings s;
    // No count is passed to the parser, so the closing nullptr is what ends the list. The
    // const_cast holds only as long as the parser never writes to the strings, which are literals.
    const char* argv[] = {"vorken", "c", "in", "-out", "-pred", "3", "-pred", "5", "-noheader",
                          "-generic8bpp", "-decoronly", nullptr};
    parsecmdline(const_cast<char**>(argv), s);
    EXPECT_EQ(s.f_compress, 1);
    EXPECT_EQ(s.infilename, "in");
    EXPECT_EQ(s.outfilename, "-out");  // a name beginning with '-' is still a name
    EXPECT_EQ(s.params.pred, 5);
    // With flags of 0 or 1, a sum of 3 means that all three were set.
    EXPECT_EQ(s.noheader + s.generic8bpp + s.decoronly, 3);
    EXPECT_EQ(s.echo, 0);
    // From here on the values come from switches that were not given, so these lines pin the
    // defaults.
    EXPECT_EQ(s.params.evol, 3);
    EXPECT_EQ(s.params.trigger, 0);
    EXPECT_EQ(s.params.maxclen, 26);
    EXPECT_EQ(s.params.wmistart, 0);
    EXPECT_EQ(s.params.wmimax, 6);
    EXPECT_EQ(s.params.wminext, 2048);
}

// The word after -pred is consumed whatever it looks like. "-echo" has no digit after its sign and
// converts to 0, and being consumed it no longer turns echo on.
TEST(Parser, PredTakesAnArgumentThatLooksLikeASwitch) {
    Settings s;
    const char* argv[] = {"vorken", "c", "in", "out", "-pred", "-echo", nullptr};
    parsecmdline(const_cast<char**>(argv), s);
    EXPECT_EQ(s.params.pred, 0);
    EXPECT_EQ(s.echo, 0);
}

TEST(Parser, EmptyArgumentListShowsUsage) {
    Settings s;
    // Not even a program name is present, so reading past argv[0] would leave the array.
    char* argv[] = {nullptr};
    auto [message, code] = failure([&] { parsecmdline(argv, s); });
    EXPECT_EQ(message, usagetext);
    EXPECT_EQ(code, -1);
}

// A valid 8-bit compression record, with one field changed per case.
struct ValidationCase {
    // Applied to a fresh valid record; an empty message means that the changed record must still
    // pass.
    std::function<void(Settings&)> change;
    const char* message;
};

TEST(Validation, RulesInOrder) {
    // Cases with two bad fields pin the order of the rules: width 30001 with height -1 must report
    // width. Others isolate one rule: trigger 2010 is a multiple of 10, so only its range can
    // fail, while 15 is in range and fails only the multiple. INT_MAX must stop at the range rule,
    // because its rounded-up logarithm is 31 and 1<<31 does not fit an int.
    const ValidationCase cases[] = {
        {[](Settings&) {}, ""},
        {[](Settings& s) { s.geometry.width = -1; }, "width<0 || width>30000"},
        {[](Settings& s) { s.geometry.width = 30001; s.geometry.height = -1; }, "width<0 || width>30000"},
        {[](Settings& s) { s.geometry.width = 30000; s.geometry.height = 30000; }, ""},
        {[](Settings& s) { s.geometry.width = 0; s.geometry.height = 0; }, ""},
        {[](Settings& s) { s.geometry.height = 30001; s.geometry.bpp = 17; }, "height<0 || height>30000"},
        {[](Settings& s) { s.geometry.bpp = 17; s.params.pred = 9; }, "bpp<0 || bpp>16"},
        {[](Settings& s) { s.geometry.bpp = 0; s.params.pred = 9; }, "bpp<1"},
        {[](Settings& s) { s.params.pred = -2; s.params.evol = 6; }, "pred<MINpred || pred>MAXpred"},
        {[](Settings& s) { s.params.evol = 6; s.params.trigger = -10; }, "evol<MINevol || evol>MAXevol"},
        {[](Settings& s) { s.params.evol = 0; }, ""},  // obsolete, but rejected only when the model is built
        {[](Settings& s) { s.params.trigger = 2010; s.params.maxclen = 8; }, "trigger<MINtrigger || trigger>MAXtrigger"},
        {[](Settings& s) { s.params.trigger = 15; s.params.maxclen = 8; }, "trigger%10"},
        {[](Settings& s) { s.params.maxclen = 8; s.params.wmistart = 7; }, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {[](Settings& s) { s.params.maxclen = 32; }, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {[](Settings& s) { s.params.maxclen = 9; }, ""},
        {[](Settings& s) { s.params.wmistart = 7; s.params.wminext = 0; }, "wmistart<MINwmistart || wmistart>wmimax"},
        {[](Settings& s) { s.params.wmistart = 16; s.params.wmimax = 15; }, "wmistart<MINwmistart || wmistart>wmimax"},
        {[](Settings& s) { s.params.wmistart = 16; s.params.wmimax = 200; }, "wmimax>MAXwmimax"},
        {[](Settings& s) { s.params.wmimax = 16; s.params.wminext = 0; }, "wmimax>MAXwmimax"},
        {[](Settings& s) { s.params.wminext = 0; }, "wminext<MINwminext || wminext>MAXwminext"},
        {[](Settings& s) { s.params.wminext = 1 << 27; }, "wminext<MINwminext || wminext>MAXwminext"},
        {[](Settings& s) { s.params.wminext = INT_MAX; }, "wminext<MINwminext || wminext>MAXwminext"},
        {[](Settings& s) { s.params.wminext = 3; s.f_compress = 0; s.decoronly = 1; }, "1<<ceil_log_2(wminext) != wminext"},
        {[](Settings& s) { s.params.wminext = 1 << 26; }, ""},
        {[](Settings& s) { s.params.wminext = 1; }, ""},
        {[](Settings& s) { s.f_compress = 0; s.decoronly = 1; }, "-decoronly not allowed for decompression"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A new record per case keeps one case's change from leaking into the next.
        Settings s;
        s.f_compress = 1;
        s.geometry.width = 640;
        s.geometry.height = 480;
        s.geometry.bpp = 8;
        cases[i].change(s);
        auto [message, code] = failure([&] { checkparams(s); });
        EXPECT_EQ(message, cases[i].message) << "case " << i;
        // Every broken rule carries code 1; the 0 for a passing case comes from failure() itself.
        EXPECT_EQ(code, *cases[i].message ? 1 : 0) << "case " << i;
    }
}

// The logarithm rounds up, which is what the power-of-two rule relies on: 3 gives 2, and 1<<2 is
// 4, not 3. An exact power such as 2048 must give 11 and not 12.
TEST(CeilLog2, SmallAndLarge) {
    EXPECT_EQ(ceil_log_2(1), 0);
    EXPECT_EQ(ceil_log_2(2), 1);
    EXPECT_EQ(ceil_log_2(3), 2);
    EXPECT_EQ(ceil_log_2(2048), 11);
    EXPECT_EQ(ceil_log_2(2049), 12);
    EXPECT_EQ(ceil_log_2(1u << 26), 26);
    EXPECT_EQ(bitlength(0), 0);
    EXPECT_EQ(bitlength(255), 8);
    EXPECT_EQ(bitlength(256), 9);
}

TEST(Registry, AlignmentZeroSizeAndZeroFill) {
    AlignedRegistry r;
    // Declared after the registry and so destroyed before it, which lets the owners release into a
    // live registry even when an ASSERT returns early.
    std::vector<AlignedBlock> owners;
    // 127 and 128 lie on either side of the alignment, and size 0 must still yield a real block.
    for (int32_t size : {0, 1, 127, 128, 1000}) {
        auto* p = static_cast<uint8_t*>(r.alignedalloc(size));
        ASSERT_NE(p, nullptr);
        owners.emplace_back(r, p);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 128, 0u);
        if (size > 0) p[size - 1] = 1;  // the requested bytes are usable
    }
    auto* z = static_cast<uint8_t*>(r.alignedcalloc(100, 64));
    ASSERT_NE(z, nullptr);
    owners.emplace_back(r, z);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 128, 0u);
    for (int i = 0; i < 6400; ++i) ASSERT_EQ(z[i], 0) << i;
    // Five sizes plus the zero-filled block; the empty one counts too.
    EXPECT_EQ(r.live(), 6);
    // The owners release their blocks, in any order.
    owners.erase(owners.begin() + 2);
    // Erasing the third owner moves the later ones down a place, and those moves must release
    // exactly one block in total.
    EXPECT_EQ(r.live(), 5);
    owners.clear();
    EXPECT_EQ(r.live(), 0);
}

TEST(Registry, CapacityAndRelease) {
    AlignedRegistry r;
    void* blocks[16];
    for (void*& b : blocks) ASSERT_NE(b = r.alignedalloc(64), nullptr);
    // A full registry answers with nullptr from both calls and leaves the count at 16.
    EXPECT_EQ(r.alignedalloc(64), nullptr);
    EXPECT_EQ(r.alignedcalloc(1, 64), nullptr);
    EXPECT_EQ(r.live(), 16);

    r.alignedfree(blocks[5]);  // the most recent block moves into slot 5
    EXPECT_EQ(r.live(), 15);
    // No allocation may come between the two releases: a new block could receive the same address,
    // and this call would then free it.
    r.alignedfree(blocks[5]);  // released twice: no effect
    r.alignedfree(nullptr);
    int unknown;
    r.alignedfree(&unknown);
    EXPECT_EQ(r.live(), 15);
    // The freed place can be used again, and the new pointer replaces the stale one so that the
    // final loop releases all 16.
    ASSERT_NE(blocks[5] = r.alignedalloc(64), nullptr);
    EXPECT_EQ(r.live(), 16);
    for (void* b : blocks) r.alignedfree(b);  // every block still found by its address
    EXPECT_EQ(r.live(), 0);
}

}  // namespace
