// PNG and TIFF files: the readers on any bytes that begin like one, from
// memory and through a pipe; the writers on what they read; and the codec
// between the two.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "formats/imagefiles.hpp"
#include "formats/streams.hpp"
#include "harness.hpp"
#include "harnessutil.hpp"
#include "library/run.hpp"
#include "vorken/vorken.hpp"

namespace vorkenfuzz {

using namespace detail;

namespace {

// Images larger than this are left at their header: the run's validation
// takes the dimensions, and reading them would only be slow.
constexpr uint64_t maxsamples = uint64_t{1} << 18;

// What a reader made of a file: its image, or how it failed.
struct Read {
    bool ok = false;
    bool large = false;  // the header's image was not read
    int code = 0;
    std::string message, detail;
    vorken::Geometry geometry;
    int maxval = 0;
    int pagesleftout = 0;
    std::vector<uint8_t> rows;  // in the PGM layout
    bool operator==(const Read&) const = default;
};

std::string describe(const Read& r) {
    if (r.ok)
        return std::to_string(r.geometry.width) + " x " + std::to_string(r.geometry.height) + " x " +
               std::to_string(r.geometry.bpp) + " bits, maxval " + std::to_string(r.maxval);
    return "error " + std::to_string(r.code) + " \"" + r.message + "\" (" + r.detail + ")";
}

Read readimage(vorken::ImageFormat f, vorken::InStream& in) {
    Read r;
    try {
        const auto reader = vorken::openimage(f, in, "input");
        r.geometry = reader->geometry();
        r.maxval = reader->maxval();
        r.pagesleftout = reader->pagesleftout();
        const vorken::Geometry& g = r.geometry;
        if (g.width < 1 || g.height < 1 || g.width > vorken::MAXdimension || g.height > vorken::MAXdimension ||
            uint64_t(g.width) * uint64_t(g.height) > maxsamples) {
            r.ok = r.large = true;
            return r;
        }
        r.rows.resize(vorken::pgmrowbytes(g) * std::size_t(g.height));
        vorken::ImageInStream rows(*reader);
        if (rows.read(r.rows.data(), r.rows.size()) != r.rows.size()) {
            r.message = "rows missing";
            return r;
        }
        r.ok = true;
    } catch (const vorken::Error& e) {
        r.code = e.code();
        r.message = e.message();
        r.detail = e.detail();
    }
    return r;
}

Read readbytes(vorken::ImageFormat f, std::span<const uint8_t> bytes, bool pipe) {
    vorken::MemoryInStream file(bytes);
    PipeInStream piped(bytes);
    return readimage(f, pipe ? static_cast<vorken::InStream&>(piped) : file);
}

// The failures a reader may end with; each says what it found.
const std::set<Failure>& readfailures() {
    static const std::set<Failure> f = {
        {3, "error reading PGMP5 header"},
        {3, "error in PGMP5 header"},
        {4, "error reading pixels from infile"},
        {4, vorken::NOMEMORY},
    };
    return f;
}

// `read`'s image written in `f` and read back: "" when it comes back the same.
std::string writtenback(vorken::ImageFormat f, const Read& read) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return "";
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};
    vorken::FileOutStream out(file);
    try {
        const auto writer = vorken::createimage(f, out, read.geometry, read.maxval);
        vorken::ImageOutStream rows(*writer, read.geometry);
        if (rows.write(read.rows.data(), read.rows.size()) != read.rows.size()) return "the writer took fewer rows";
        rows.finish();
    } catch (const vorken::Error& e) {
        return std::string("writing ") + vorken::formatname(f) + " failed: " + e.message() + " (" + e.detail() + ")";
    }
    if (std::fflush(file) != 0) return "";
    std::rewind(file);
    vorken::FileInStream in(file);
    Read back = readimage(f, in);
    // PNG keeps the depth, not the maxval.
    Read due = read;
    due.pagesleftout = 0;
    if (f == vorken::ImageFormat::png) due.maxval = (1 << read.geometry.bpp) - 1;
    if (!(back == due))
        return std::string("written as ") + vorken::formatname(f) + ", " + describe(read) + " came back as " + describe(back);
    return "";
}

}  // namespace

std::string checkimages(std::span<const uint8_t> data) {
    vorken::MemoryInStream probe(data);
    const vorken::ImageFormat f = vorken::sniffformat(probe);
    if (f == vorken::ImageFormat::pgm || !vorken::formatbuilt(f)) return "";
    const Read file = readbytes(f, data, false);
    const Read pipe = readbytes(f, data, true);
    if (!(file == pipe)) return "from memory " + describe(file) + ", through a pipe " + describe(pipe);
    if (!file.ok) {
        if (!expected(readfailures(), file.code, file.message)) return "the reader failed with " + describe(file);
        if (file.message != vorken::NOMEMORY && file.detail.rfind("input: ", 0) != 0)
            return "a failure without the file's name in its detail: " + describe(file);
        return "";
    }
    if (file.large) return "";
    const vorken::Geometry& g = file.geometry;
    if (g.bpp < 1 || g.bpp > 16 || file.maxval < 1 || std::bit_width(unsigned(file.maxval)) != unsigned(g.bpp))
        return "the reader gave " + describe(file);
    // A TIFF's MaxSampleValue may claim less than its samples hold: such
    // samples are beyond the depth, which neither a writer nor the codec
    // takes.
    const std::size_t bytes = g.bpp > 8 ? 2 : 1;
    for (std::size_t i = 0; i < file.rows.size(); i += bytes) {
        const unsigned v = bytes == 2 ? unsigned(file.rows[i] << 8 | file.rows[i + 1]) : file.rows[i];
        if (v >> g.bpp != 0) return "";
    }
    for (vorken::ImageFormat to : {vorken::ImageFormat::png, vorken::ImageFormat::tiff}) {
        if (!vorken::formatbuilt(to)) continue;
        if (std::string problem = writtenback(to, file); !problem.empty()) return problem;
    }
    // Through the codec: the file compressed, restored as PGM.
    Settings s;
    s.f_compress = 1;
    const Outcome c = run(s, data);
    if (!c.ok) return "the codec gave " + detail::describe(c) + " for " + describe(file);
    if (c.pagesleftout != file.pagesleftout) return "the run counted other pages";
    Settings d;
    const Outcome back = run(d, c.output);
    const std::string header = pgmheader(g.width, g.height, g.bpp);
    if (!back.ok || !startswith(back.output, header) || back.output.size() != header.size() + file.rows.size() ||
        !std::equal(file.rows.begin(), file.rows.end(), back.output.begin() + std::ptrdiff_t(header.size())))
        return "the codec restored other samples than the reader gave: " + detail::describe(back);
    return "";
}

}  // namespace vorkenfuzz
