// CRC-32C (the Castagnoli polynomial, reflected, initial value and final
// complement all ones) of byte blocks and of sample rows in their PGM byte
// order.
//
// Every function takes the CRC of the bytes before the block and returns
// the CRC of all of them, so blocks chain: crc32c(crc32c(0, a), b) is the CRC
// of a followed by b, and crc32c(0, "123456789") is 0xE3069283.
//
// Two copies compute the same values: a portable one (eight tables, eight
// bytes a step) and, on x86-64, one on the processor's crc32 instruction.
// The second runs wherever the v3 row loops run (common/dispatch.hpp), so
// a RowLoopsOverride chooses between them too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorken {

// The copy in use.
uint32_t crc32c(uint32_t crc, const uint8_t* data, std::size_t n);

// The CRC of samples as a PGM file holds them: one byte each up to 8 bits
// (`bytespersample` 1), two above, most significant first, whatever the
// host's byte order. 16-bit samples of a shallow image count one byte each.
uint32_t crc32csamples(uint32_t crc, const uint8_t* samples, std::size_t n, int bytespersample);
uint32_t crc32csamples(uint32_t crc, const uint16_t* samples, std::size_t n, int bytespersample);

// A chosen copy, for the tests that hold them to the same values; the
// hardware copy exists only where rowloopsavailable(RowLoops::v3).
uint32_t crc32c(RowLoops copy, uint32_t crc, const uint8_t* data, std::size_t n);
uint32_t crc32csamples(RowLoops copy, uint32_t crc, const uint16_t* samples, std::size_t n, int bytespersample);

}  // namespace vorken
