// Decoding the rows of 1-bit images a word at a time.
//
// At depth 1 the only code parameter is k = 0, whose codewords are single
// bits: 1 for symbol 0, and 0, the escape without raw bits, for symbol 1.
// A row of symbols is therefore its width stream bits inverted, whatever
// the model holds, and no stream can hold a symbol out of range. The model
// still learns at every update point, as the row decoder has it learn, so
// that its state and the schedule's stay those the stream was written with.
//
// The symbols of a row are kept as bits: column j at bit 63 - (j mod 64) of
// word j / 64, the first column at the top, the bits past the last column
// zero.
#pragma once

#include <cstdint>

#include "coder/rowcoder.hpp"

namespace vorken {

inline uint32_t bilevelwords(uint32_t width) { return (width + 63) / 64; }

inline uint32_t bilevelbit(const uint64_t* words, uint32_t j) {
    return static_cast<uint32_t>(words[j >> 6] >> (63 - (j & 63))) & 1;
}

// decoderow for depth 1 into the words of a row whose first symbol has
// context `context`: the reader moves on by width bits.
inline void decodebilevelrow(Coder& coder, uint32_t context, uint64_t* words, uint32_t width, BitReader& reader) {
    BitWindow<true> win = openwindow<true>(reader);
    // Takes the next n stream bits, 1 <= n <= 32, as the low bits of the result.
    auto take = [&win](uint32_t n) {
        const uint64_t bits = win.x >> (64 - n);
        win.advance(n, win.after());
        return bits;
    };
    uint32_t j = 0;
    for (; j + 64 <= width; j += 64) {
        const uint64_t high = take(32);
        words[j >> 6] = ~((high << 32) | take(32));
    }
    if (j < width) {
        const uint32_t n = width - j;
        uint64_t bits = take(n < 32 ? n : 32);
        if (n > 32) bits = (bits << (n - 32)) | take(n - 32);
        words[j >> 6] = ~bits << (64 - n);
    }
    closewindow(win, reader);

    ContextModel& model = coder.model;
    uint32_t pos = 0;
    walkupdatepoints(coder.schedule, coder.params, pos, width, [&](uint32_t g, uint32_t t) {
        const uint32_t c = g == 0 ? context : bilevelbit(words, g - 1);
        updatebucket(model, *model.directmap[c], bilevelbit(words, g), t, coder.tables);
        return false;
    });
}

}  // namespace vorken
