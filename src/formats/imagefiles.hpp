// Image files beside PGM: PNG and TIFF, read and written row by row.
//
// A reader finds the image's geometry and maxval in the file's header and
// then hands out its rows one at a time; a writer takes them one at a time.
// Rows pass in the PGM sample layout (one byte a sample up to 8 bits, two
// bytes, most significant first, above), so that everything that reads or
// writes the samples behind a PGM header takes them from these as well:
// ImageInStream and ImageOutStream put a reader or writer in place of the
// PGM stream.
//
// Which formats a build has depends on the libraries it found (libpng,
// libtiff); the others are still recognised, and refused with a message that
// says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "formats/streams.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

// The messages the image readers and writers end with, those of the PGM
// header and samples they stand in for.
namespace imagefilemessages {
inline constexpr const char* headerreaderror = "error reading PGMP5 header";
inline constexpr const char* headervalueerror = "error in PGMP5 header";
inline constexpr const char* pixelreaderror = "error reading pixels from infile";
inline constexpr const char* headerwriteerror = "error writting PGMP5 header";
inline constexpr const char* pixelwriteerror = "error writting pixels to outfile";
}  // namespace imagefilemessages

enum class ImageFormat { pgm, png, tiff };

// What `in` holds, from its first bytes (looked at, not consumed): PNG's
// signature, a TIFF or BigTIFF header in either byte order, else PGM (whose
// own header reader judges the rest).
ImageFormat sniffformat(InStream& in);

// The format an output file's name asks for: .png, .tif or .tiff in any
// case; PGM for every other name.
ImageFormat formatforname(std::string_view name);

// Whether this build reads and writes the format (PGM always).
bool formatbuilt(ImageFormat f);

// "PGM, PNG and TIFF", or as many of them as the build reads.
std::string builtformats();

const char* formatname(ImageFormat f);

// The bytes of one row of the PGM layout.
inline std::size_t pgmrowbytes(const Geometry& g) {
    return static_cast<std::size_t>(g.width) * static_cast<std::size_t>(pgmbytespersample(g.bpp));
}

class ImageReader {
public:
    virtual ~ImageReader() = default;
    // Width, height and depth; bpp 1..16, the dimensions as the file states
    // them (the run's validation judges their range).
    const Geometry& geometry() const { return geometry_; }
    // 1..65535, 2^bpp - 1 unless the file names another largest value.
    int maxval() const { return maxval_; }
    // The next row, top first, in the PGM layout: pgmrowbytes(geometry()).
    // Fails with "error reading pixels from infile" when the file's data
    // is damaged or cut short.
    virtual void readrow(uint8_t* row) = 0;
    // Pages after the first, which are not read (a TIFF may hold several).
    virtual int pagesleftout() const { return 0; }

protected:
    Geometry geometry_;
    int maxval_ = 0;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // The next row, top first, in the PGM layout.
    virtual void writerow(const uint8_t* row) = 0;
    // After the last row: completes the file (a TIFF's directory, a PNG's
    // last chunks). Fails with "error writting pixels to outfile". A writer
    // that goes without it writes nothing more, so it may outlive its
    // stream.
    virtual void finish() = 0;
};

// A reader of the image at the start of `in` (nothing consumed yet), of a
// format sniffformat found, or a failure with code 3 that says why: a
// damaged header, or an image that is not greyscale of 1 to 16 bits
// unsigned (the detail names what was found and suggests a conversion).
// `name` stands for the file in those details. A TIFF, and a PNG that has
// to be read twice, are read where they lie when `in` reaches every byte (a
// regular file, memory); from a pipe they are first copied to a temporary
// file.
std::unique_ptr<ImageReader> openimage(ImageFormat f, InStream& in, const std::string& name);

// A writer of an image of `g` into `out`; `maxval` (0 for 2^bpp - 1) goes
// where the format has a place for it. A TIFF seeks back in its file, so
// `out` must be able to (OutStream::seekto). Writes the file's header, or
// fails with "error writting PGMP5 header" (code 3).
std::unique_ptr<ImageWriter> createimage(ImageFormat f, OutStream& out, const Geometry& g, int maxval);

// The samples of a reader's rows as the stream of bytes that follows a PGM
// header: what compression reads in place of the PGM's own.
class ImageInStream final : public InStream {
public:
    explicit ImageInStream(ImageReader& reader);
    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override;

private:
    bool nextrow();

    ImageReader& reader_;
    std::size_t rowbytes_;
    uint32_t rowsleft_;
    std::unique_ptr<uint8_t[]> row_;
    std::size_t pos_, end_ = 0;  // the part of row_ not yet read
};

// The byte stream that follows a PGM header, handed to a writer row by row:
// what decompression writes to in place of the PGM's own. A row that
// arrives whole in one write goes on from where it lies.
class ImageOutStream final : public OutStream {
public:
    ImageOutStream(ImageWriter& writer, const Geometry& g);
    std::size_t write(const void* src, std::size_t n) override;
    bool flush() override { return true; }
    // After the last row: the writer finishes its file. Fails when rows
    // are missing or left over.
    void finish();

private:
    ImageWriter& writer_;
    std::size_t rowbytes_;
    uint32_t rowsleft_;
    std::unique_ptr<uint8_t[]> row_;
    std::size_t filled_ = 0;
};

}  // namespace vorken
