// The check trailer that `vorken c -check` appends after the stream's last
// byte: the source's maxval and a CRC-32C of its samples, so that a reader
// can tell a damaged file from an intact one and write the PGM header the
// source had.
//
//   offset  size  content
//   0       4     "CDFt"
//   4       1     trailer version, 1
//   5       1     0 (reserved)
//   6       2     maxval of the source, big-endian, 1..65535
//   8       4     CRC-32C of the samples in PGM file order, big-endian
//   12      4     CRC-32C of bytes 0..11, big-endian
//
// The trailer is the file's last 16 bytes. Readers never look for it
// elsewhere: the stream's end is known only once it is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorken {

inline constexpr std::size_t TRAILERSIZE = 16;
inline constexpr uint8_t TRAILERMAGIC[4] = {'C', 'D', 'F', 't'};
inline constexpr int TRAILERVERSION = 1;

struct Trailer {
    int maxval = 0;
    uint32_t crc = 0;  // of the samples
};

void encodetrailer(const Trailer& t, uint8_t out[TRAILERSIZE]);

// The trailer held in these 16 bytes, when they are one: magic, version,
// reserved byte and their own CRC all as written.
std::optional<Trailer> parsetrailer(const uint8_t bytes[TRAILERSIZE]);

// True when the n bytes that follow a decoded stream without a valid
// trailer at the file's end can only be what is left of one: a whole
// trailer's length (damaged within), or a start of the magic (cut short).
// Other bytes after a stream are no trailer and are ignored.
bool damagedtrailer(const uint8_t* after, std::size_t n);

}  // namespace vorken
