// Minimal binary PGM (P5) reading and writing for the benchmark tools.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchpgm {

// Filled by parse. The sizes are derived from width, height and maxval on each call.
struct Header {
    int width = 0, height = 0, maxval = 0;
    int bpp = 0;              // bits needed for maxval
    std::size_t offset = 0;   // first sample byte
    std::size_t samples() const { return std::size_t(width) * std::size_t(height); }
    int bytespersample() const { return maxval > 255 ? 2 : 1; }
    std::size_t databytes() const { return samples() * std::size_t(bytespersample()); }
};

// Throws on anything but a complete P5 image, so the offset and sizes it returns lie within the
// file.
inline Header parse(std::span<const uint8_t> f) {
    if (f.size() < 2 || f[0] != 'P' || f[1] != '5') throw std::runtime_error("not a P5 PGM");
    std::size_t p = 2;
    // Reads the next decimal number and leaves p just after its last digit. The loop repeats
    // because a comment may be followed by more blanks or another comment.
    auto number = [&] {
        for (;;) {
            while (p < f.size() && std::isspace(f[p])) ++p;
            if (p < f.size() && f[p] == '#')
                while (p < f.size() && f[p] != '\n') ++p;
            else
                break;
        }
        long v = 0;
        if (p >= f.size() || !std::isdigit(f[p])) throw std::runtime_error("bad PGM header");
        while (p < f.size() && std::isdigit(f[p])) v = v * 10 + (f[p++] - '0');
        return static_cast<int>(v);
    };
    Header h;
    h.width = number();
    h.height = number();
    h.maxval = number();
    // Skipping further whitespace would be wrong, since a first sample may have the value of a
    // blank.
    h.offset = p + 1;  // one whitespace byte ends the header
    // Checked before the bit count below, where maxval 1000 gives 10 because 1 << 10 is the first
    // power above it.
    if (h.maxval < 1 || h.maxval > 65535) throw std::runtime_error("bad PGM maxval");
    while ((1 << h.bpp) <= h.maxval) ++h.bpp;
    // data() relies on this check for its subspan. Extra bytes after the samples are accepted.
    if (f.size() < h.offset + h.databytes()) throw std::runtime_error("PGM too short");
    return h;
}

// The sample bytes as stored in the file (16-bit samples big-endian).
inline std::span<const uint8_t> data(std::span<const uint8_t> f, const Header& h) {
    return f.subspan(h.offset, h.databytes());
}

// An empty file gives an empty vector, which parse then rejects.
inline std::vector<uint8_t> readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writefile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well, because the stream keeps its error state through the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Big-endian 16-bit file samples to host-order values, and back.
inline std::vector<uint16_t> tohost16(std::span<const uint8_t> be) {
    std::vector<uint16_t> v(be.size() / 2);
    // The bytes 0x01 0x2C become 300 on any host, as the shift does not depend on byte order.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint16_t>((be[2 * i] << 8) | be[2 * i + 1]);
    return v;
}

// The caller provides 2 * v.size() bytes at out.
inline void tobe16(std::span<const uint16_t> v, uint8_t* out) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(v[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(v[i]);
    }
}

// Ends in exactly one newline, so samples appended directly start where parse expects them.
inline std::vector<uint8_t> header(int width, int height, int maxval) {
    const std::string s = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                          std::to_string(maxval) + "\n";
    return {s.begin(), s.end()};
}

}  // namespace benchpgm
