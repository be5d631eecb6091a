// The checks behind the fuzz targets, shared with the test that replays the
// seed and regression inputs, so that a saved input is replayed through
// exactly the code that found it.
//
// Each check runs the real code on arbitrary bytes and returns an empty
// string when the outcome is acceptable: the input was processed correctly
// or rejected through vorken::Error with a code and message that fit it.
// Anything else (a wrong message, output of the wrong size, a round trip that
// does not restore the samples) comes back as a description.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorkenfuzz {

// The bytes as a compressed file, decoded in memory through both row paths.
std::string checkdecompress(std::span<const uint8_t> data);

// The bytes as a PGM file: the header reader, then compression and, when it
// succeeds, decompression back to the same samples. Bytes after the last
// sample (which compression ignores) choose the codec parameters.
std::string checkpgm(std::span<const uint8_t> data);

// The bytes as a command line, one argument per NUL-separated piece: the
// parser, the validation, and a small round trip with the parameters taken.
std::string checkcmdline(std::span<const uint8_t> data);

// The bytes as a command line on real files: the kind of input and of
// output target (a new file, an existing one, a link to the input, a folder,
// a device) and a few switches from the first bytes, the input file's
// content from the rest. The program runs in process in a folder of its own.
std::string checkfiles(std::span<const uint8_t> data);

// The bytes as a PNG or TIFF file: the reader, from memory and through a
// pipe alike; what it reads written as PNG and as TIFF and read back the
// same; and compressed and restored through the codec.
std::string checkimages(std::span<const uint8_t> data);

// The bytes as calls of the library: decoding into 8- or 16-bit buffers with
// a stride and a limit, the owning image and the first edition's Image; or
// compressing a buffer of either type whose geometry, parameters and layout
// the first bytes choose. Each call is held to the same run on the PGM file
// that stands for it.
std::string checklibrary(std::span<const uint8_t> data);

}  // namespace vorkenfuzz
