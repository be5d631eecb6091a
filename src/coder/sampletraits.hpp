// What differs between the two row types, in one place.
//
// Byte rows serve depths up to 8, 16-bit rows every depth; both write and
// read the same stream. The byte path looks its values up in tables built
// once per run, the 16-bit path computes them (folding, which differs in the
// same way, is decorrelation/folding.hpp):
//
//                       uint8_t                     uint16_t
//   context's bucket    direct map alone            direct map, then coarse map
//   context's k         kindex[c]                   kindex[kindexof(c)]
//   codeword of v, k    ByteCodewords table         computed from CodeTables
//
// The byte path's lookups are exact because at depths up to 8 every
// context has an entry in the direct map (the model has no coarse map
// there); findmodelparams checks that when it builds the model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coder/codetables.hpp"
#include "coder/model.hpp"

namespace vorken {

template <typename T>
struct SampleTraits;

template <>
struct SampleTraits<uint8_t> {
    static Bucket* bucket(const ContextModel& m, uint32_t c) { return m.directmap[c]; }
    static std::size_t kslot(uint32_t, std::size_t c) { return c; }
    // The codeword of v under the k of kindex entry e (kentry), packed
    // (packcodeword) as the encoder's packer takes it.
    static uint32_t codeword(const CodeTables&, const ByteCodewords& b, uint32_t v, KEntry e) {
        return b.entry[8 * v + ktail(e)];
    }
};

template <>
struct SampleTraits<uint16_t> {
    static Bucket* bucket(const ContextModel& m, uint32_t c) { return contextbucket(m, c); }
    // kindexof at the width of an address, which indexes with it as it is.
    static std::size_t kslot(uint32_t start, std::size_t c) { return std::min(c, (c + 255 * std::size_t{start}) >> 8); }
    // Computed; ktail(e) is k + 1, the length of a normal codeword's tail.
    static Codeword codeword(const CodeTables& t, const ByteCodewords&, uint32_t v, KEntry e) {
        const uint32_t k = kofentry(e);
        const uint32_t c = t.escthreshold[k];
        if (v < c) return Codeword{(1u << k) | (v & ((1u << k) - 1)), (v >> k) + ktail(e)};
        return Codeword{v - c, static_cast<uint32_t>(t.esclength[k])};
    }
};

}  // namespace vorken
