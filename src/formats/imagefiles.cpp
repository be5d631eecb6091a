/*
 * Chooses the image format of an input from its leading bytes and of an output from its name's
 * extension, then hands the work to the PNG or TIFF reader or writer if the build has it. A format
 * whose library was left out ends in an error that lists what the build can do. The two stream
 * classes turn rows into a byte stream and back: each holds one row buffer and a count of rows
 * still due, and passes whole rows through without buffering where it can. On the output side,
 * finish() has to follow the last write, since it checks that the rows are complete before the
 * writer closes its file.
 */
#include "formats/imagefiles.hpp"

#include <algorithm>
#include <cstring>

#include "common/errors.hpp"
#include "formats/png.hpp"
#include "formats/tiff.hpp"

namespace vorken {

ImageFormat sniffformat(InStream& in) {
    uint8_t head[8] = {};
    const std::size_t n = in.peek(0, head, sizeof head);
    static constexpr uint8_t pngsignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The count is checked as well as the bytes, because a short input leaves the rest of head at
    // zero; a file of three bytes falls through to PGM.
    if (n == 8 && std::memcmp(head, pngsignature, 8) == 0) return ImageFormat::png;
    // "II" or "MM", then 42 (TIFF) or 43 (BigTIFF) in that byte order.
    if (n >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                   (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        return ImageFormat::tiff;
    return ImageFormat::pgm;
}

ImageFormat formatforname(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a directory: "scans.png/out" has no
    // extension and gives PGM.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return ImageFormat::pgm;
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (ext == "png") return ImageFormat::png;
    if (ext == "tif" || ext == "tiff") return ImageFormat::tiff;
    return ImageFormat::pgm;
}

bool formatbuilt(ImageFormat f) {
    switch (f) {
        case ImageFormat::png: return pngbuilt;
        case ImageFormat::tiff: return tiffbuilt;
        default: return true;
    }
}

const char* formatname(ImageFormat f) {
    switch (f) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::tiff: return "TIFF";
        default: return "PGM";
    }
}

std::string builtformats() {
    if (pngbuilt && tiffbuilt) return "PGM, PNG and TIFF";
    if (pngbuilt) return "PGM and PNG";
    if (tiffbuilt) return "PGM and TIFF";
    return "PGM";
}

namespace {

// Being [[noreturn]], this lets openimage and createimage end without a return value when no built
// branch took the format.
[[noreturn]] void notbuilt(ImageFormat f, const std::string& name, const char* message) {
    errorexit(message, EXIT_HEADER,
              (name.empty() ? std::string() : name + ": ") + "a " + formatname(f) + " file, and this build of vorken reads and writes " + builtformats() +
                  " only (it was built without " + (f == ImageFormat::png ? "libpng" : "libtiff") + ")");
}

}  // namespace

std::unique_ptr<ImageReader> openimage(ImageFormat f, InStream& in, const std::string& name) {
#ifdef VORKEN_WITH_PNG
    if (f == ImageFormat::png) return openpng(in, name);
#endif
#ifdef VORKEN_WITH_TIFF
    if (f == ImageFormat::tiff) return opentiff(in, name);
#endif
    (void)in;
    notbuilt(f, name, "error reading PGMP5 header");
}

std::unique_ptr<ImageWriter> createimage(ImageFormat f, OutStream& out, const Geometry& g, int maxval) {
#ifdef VORKEN_WITH_PNG
    if (f == ImageFormat::png) return createpng(out, g, maxval);
#endif
#ifdef VORKEN_WITH_TIFF
    if (f == ImageFormat::tiff) return createtiff(out, g, maxval);
#endif
    (void)out, (void)g, (void)maxval;
    notbuilt(f, "", "error writting PGMP5 header");
}

// A negative height counts as no rows; cast directly to unsigned it would become a huge count.
// pos_ and end_ both start at 0, so the buffer counts as empty and the first read fetches a row.
ImageInStream::ImageInStream(ImageReader& reader)
    : reader_(reader), rowbytes_(pgmrowbytes(reader.geometry())),
      rowsleft_(static_cast<uint32_t>(std::max(0, reader.geometry().height))),
      row_(new uint8_t[rowbytes_]), pos_(0) {}

bool ImageInStream::nextrow() {
    // The rowbytes_ test matters for zero width: a loaded row would still be empty, and getbyte
    // would then index past it.
    if (rowsleft_ == 0 || rowbytes_ == 0) return false;
    reader_.readrow(row_.get());
    --rowsleft_;
    pos_ = 0;
    end_ = rowbytes_;
    return true;
}

// Returns fewer than n bytes only when the rows run out. With rows of 4 bytes, read(6) puts the
// first row straight into dst, loads the second into row_ and copies 2 bytes, leaving 2 for the
// next call.
std::size_t ImageInStream::read(void* dst, std::size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == end_) {
            // Whole rows go straight to where they are wanted.
            if (n - done >= rowbytes_ && rowsleft_ > 0 && rowbytes_ > 0) {
                reader_.readrow(out + done);
                --rowsleft_;
                done += rowbytes_;
                continue;
            }
            if (!nextrow()) break;
        }
        const std::size_t take = std::min(n - done, end_ - pos_);
        std::memcpy(out + done, row_.get() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

// Bytes come back as 0 to 255, so -1 is unambiguous as the end.
int ImageInStream::getbyte() {
    if (pos_ == end_ && !nextrow()) return -1;
    return row_[pos_++];
}

ImageOutStream::ImageOutStream(ImageWriter& writer, const Geometry& g)
    : writer_(writer), rowbytes_(pgmrowbytes(g)), rowsleft_(static_cast<uint32_t>(std::max(0, g.height))),
      row_(new uint8_t[rowbytes_]) {}

// Bytes beyond the last row are not taken, which shows as a return value below n.
std::size_t ImageOutStream::write(const void* src, std::size_t n) {
    const auto* in = static_cast<const uint8_t*>(src);
    std::size_t done = 0;
    while (done < n && rowsleft_ > 0 && rowbytes_ > 0) {
        // A row may bypass the buffer only while the buffer is empty; otherwise it would overtake
        // the bytes waiting there. With rows of 4, a write of 6 passes one row on and keeps 2
        // bytes until 2 more arrive.
        if (filled_ == 0 && n - done >= rowbytes_) {
            writer_.writerow(in + done);
            done += rowbytes_;
            --rowsleft_;
            continue;
        }
        const std::size_t take = std::min(n - done, rowbytes_ - filled_);
        std::memcpy(row_.get() + filled_, in + done, take);
        filled_ += take;
        done += take;
        if (filled_ == rowbytes_) {
            writer_.writerow(row_.get());
            filled_ = 0;
            --rowsleft_;
        }
    }
    return done;
}

void ImageOutStream::finish() {
    // Zero-width images are exempt from the row count, because write never lowers rowsleft_ for
    // them.
    if (filled_ != 0 || (rowsleft_ != 0 && rowbytes_ != 0)) errorexit("error writting pixels to outfile", EXIT_CODING);
    writer_.finish();
}

}  // namespace vorken
