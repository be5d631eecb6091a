// A minimal JPEG-LS command line around CharLS, so that CharLS can be timed
// as a whole process like the other command-line codecs:
//
//   charlspgm c IN.pgm OUT.jls     one component, lossless, interleave none
//   charlspgm d IN.jls OUT.pgm
//
// JPEG-LS has no 1-bit mode: bilevel images are coded as 2-bit, and decode
// to a PGM with maxval 3 holding the same samples.
#include <charls/charls.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pgm.hpp"

namespace {

void compress(const std::string& in, const std::string& out) {
    const std::vector<uint8_t> file = benchpgm::readfile(in);
    const benchpgm::Header h = benchpgm::parse(file);
    std::span<const uint8_t> src = benchpgm::data(file, h);
    std::vector<uint16_t> host;
    if (h.bpp > 8) {
        host = benchpgm::tohost16(src);
        src = {reinterpret_cast<const uint8_t*>(host.data()), host.size() * 2};
    }
    charls::jpegls_encoder enc;
    enc.frame_info({static_cast<uint32_t>(h.width), static_cast<uint32_t>(h.height), std::max(h.bpp, 2), 1})
        .interleave_mode(charls::interleave_mode::none);
    std::vector<uint8_t> jls(enc.estimated_destination_size());
    enc.destination(jls);
    jls.resize(enc.encode(src.data(), src.size()));
    benchpgm::writefile(out, jls);
}

void decompress(const std::string& in, const std::string& out) {
    const std::vector<uint8_t> jls = benchpgm::readfile(in);
    charls::jpegls_decoder dec(jls, true);
    const charls::frame_info f = dec.frame_info();
    std::vector<uint8_t> samples(dec.destination_size());
    dec.decode(samples);
    std::vector<uint8_t> pgm = benchpgm::header(static_cast<int>(f.width), static_cast<int>(f.height),
                                                (1 << f.bits_per_sample) - 1);
    const std::size_t offset = pgm.size();
    if (f.bits_per_sample > 8) {
        std::vector<uint16_t> v(samples.size() / 2);
        std::memcpy(v.data(), samples.data(), v.size() * 2);
        pgm.resize(offset + samples.size());
        benchpgm::tobe16(v, pgm.data() + offset);
    } else {
        pgm.insert(pgm.end(), samples.begin(), samples.end());
    }
    benchpgm::writefile(out, pgm);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) {
        std::fprintf(stderr, "usage: charlspgm c|d IN OUT\n");
        return 1;
    }
    try {
        if (argv[1][0] == 'c') compress(argv[2], argv[3]);
        else decompress(argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "charlspgm: %s\n", e.what());
        return 2;
    }
    return 0;
}
