// The limited-length Golomb-Rice code family.
//
// For depth bpp, length limit maxclen and parameter k (0..bpp-1):
//
//   b_k  unary limit      min(2^(bpp-k) - 1, maxclen - bpp)
//   c_k  escape threshold b_k << k
//   r_k  escape bits      bit length of (2^bpp - 1 - c_k)
//   e_k  escape length    b_k + r_k
//
// A symbol v < c_k is a normal codeword: (v >> k) zeros, a one, and the k
// low bits of v. A symbol v >= c_k is an escape: b_k zeros and v - c_k in
// r_k bits. No codeword is longer than maxclen (at most 31) bits.
//
// A reader at the start of a codeword sees an escape exactly when the
// codeword begins with b_k zeros.
#pragma once

#include <cstdint>

namespace vorken {

// A code parameter k with unary limit b in the form the coders keep it for
// each context (ContextModel::kindex):
//
//   shift   58 - k   the shift that moves a decoded codeword's bits into place
//   limit   b        a codeword that begins with this many zeros is an escape
//   tail    k + 1    what a normal codeword's length adds to its zeros
//
// so that the decoder needs no other table to decode a normal codeword.
struct KEntry {
    uint8_t shift = 0;
    uint8_t limit = 0;
    uint8_t tail = 0;
    friend constexpr bool operator==(const KEntry&, const KEntry&) = default;
};
inline constexpr KEntry kentry(int k, uint32_t b) {
    return KEntry{static_cast<uint8_t>(58 - k), static_cast<uint8_t>(b), static_cast<uint8_t>(k + 1)};
}
inline constexpr uint32_t ktail(const KEntry& e) { return e.tail; }  // k + 1
inline constexpr uint32_t kofentry(const KEntry& e) { return e.tail - 1u; }

struct CodeTables {
    uint32_t escthreshold[16] = {};  // c_k
    int32_t esclength[16] = {};      // e_k
    int32_t escbits[16] = {};        // r_k
    uint32_t unarylimit[16] = {};    // b_k: a codeword with this many leading zeros is an escape
    uint32_t unusedlane[16] = {};    // all ones for k >= bpp, where no code is defined
    KEntry kentries[16] = {};        // kentry(k, b_k): k in the form the coders look it up
};

void makecodetables(CodeTables& t, int bpp, int maxclen);

struct Codeword {
    uint32_t code;  // the low `length` bits, most significant first
    uint32_t length;
};

inline Codeword codeword(const CodeTables& t, uint32_t v, int k) {
    const uint32_t c = t.escthreshold[k];
    if (v < c) return {(1u << k) | (v & ((1u << k) - 1)), (v >> k) + static_cast<uint32_t>(k) + 1};
    return {v - c, static_cast<uint32_t>(t.esclength[k])};
}

// A codeword in one word, as the encoder's packer takes it: the length in
// the low six bits (a shift by the whole word uses just those), the value
// above them.
inline uint32_t packcodeword(Codeword cw) { return (cw.code << 6) | cw.length; }

// Every codeword of depths up to 8, looked up instead of computed:
// entry[8 * v + k + 1] is packcodeword(codeword(v, k)). The coders know
// k + 1 first, so that is what the index is built from.
struct ByteCodewords {
    uint32_t entry[1 + 256 * 8] = {};
};

void makebytecodewords(ByteCodewords& b, const CodeTables& t, int bpp);

inline uint32_t codelength(const CodeTables& t, uint32_t v, int k) {
    const uint32_t normal = (v >> k) + static_cast<uint32_t>(k) + 1;
    const auto escape = static_cast<uint32_t>(t.esclength[k]);
    return v < t.escthreshold[k] ? normal : escape;
}

}  // namespace vorken
