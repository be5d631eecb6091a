#include "formats/tiff.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/errors.hpp"

namespace vorken {

namespace {

using namespace imagefilemessages;


// The largest block libtiff may take at once: a little more than the
// largest image the format limits allow (30000 x 30000 samples of two bytes).
constexpr tmsize_t maxallocation = tmsize_t{1} << 31;

// What libtiff says about one file: the first error (the later ones follow
// from it), kept to be shown as the detail of the failure; warnings are
// dropped. Nothing is printed.
struct TiffMessages {
    char reason[256] = "";

    static int onerror(TIFF*, void* user, const char* module, const char* format, va_list args) {
        auto* self = static_cast<TiffMessages*>(user);
        if (self->reason[0] != '\0') return 1;
        char text[200];
        std::vsnprintf(text, sizeof text, format, args);
        std::snprintf(self->reason, sizeof self->reason, "%s%s%s", module != nullptr ? module : "",
                      module != nullptr ? ": " : "", text);
        return 1;
    }
    static int onwarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
};

// Options that route libtiff's messages to `messages` and bound its blocks.
class TiffOptions {
public:
    explicit TiffOptions(TiffMessages& messages) : options_(TIFFOpenOptionsAlloc()) {
        if (options_ == nullptr) errorexit(NOMEMORY, EXIT_CODING);
        TIFFOpenOptionsSetErrorHandlerExtR(options_, TiffMessages::onerror, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options_, TiffMessages::onwarning, &messages);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options_, maxallocation);
    }
    ~TiffOptions() { TIFFOpenOptionsFree(options_); }
    TiffOptions(const TiffOptions&) = delete;
    TiffOptions& operator=(const TiffOptions&) = delete;
    TIFFOpenOptions* get() const { return options_; }

private:
    TIFFOpenOptions* options_;
};

// An open file, closed when it goes (a failed run included).
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// ---------------------------------------------------------------------------
// Reading.

// A decoder of a damaged strip or tile may report it whole and yet leave
// part of it unwritten (libjpeg on a cut stream): the buffer is cleared
// first, so that no earlier bytes of the process's memory, nor of another
// strip, take their place.
inline void clearbefore(uint8_t* buffer, std::size_t bytes) { std::memset(buffer, 0, bytes); }

// The input as libtiff reads it: anywhere, by peeks, the stream itself
// never moving.
struct TiffSource {
    InStream* in;
    uint64_t size;
    uint64_t pos = 0;

    static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
        auto* s = static_cast<TiffSource*>(h);
        if (n <= 0) return 0;
        try {
            const std::size_t got = s->in->peek(s->pos, buf, static_cast<std::size_t>(n));
            s->pos += got;
            return static_cast<tmsize_t>(got);
        } catch (...) {  // nothing may be thrown through libtiff
            return -1;
        }
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t seek(thandle_t h, toff_t offset, int whence) {
        auto* s = static_cast<TiffSource*>(h);
        const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
        const uint64_t to = base + offset;  // offsets are unsigned; a step back wraps around
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return static_cast<toff_t>(-1);
        if (to > static_cast<uint64_t>(INT64_MAX)) return static_cast<toff_t>(-1);
        s->pos = to;
        return to;
    }
    static int close(thandle_t) { return 0; }
    static toff_t filesize(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

std::string photometricname(uint16_t p) {
    switch (p) {
        case PHOTOMETRIC_RGB: return "an RGB colour TIFF";
        case PHOTOMETRIC_PALETTE: return "a palette (indexed-colour) TIFF";
        case PHOTOMETRIC_MASK: return "a transparency mask TIFF";
        case PHOTOMETRIC_SEPARATED: return "a CMYK (separated) TIFF";
        case PHOTOMETRIC_YCBCR: return "a YCbCr colour TIFF";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "a CIE L*a*b* colour TIFF";
        case PHOTOMETRIC_CFA: return "a TIFF of raw colour-filter-array (camera mosaic) data";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV: return "a TIFF of logarithmic (LogL/LogLuv) high-dynamic-range data";
        default: return "a TIFF of photometric interpretation " + std::to_string(p);
    }
}

const char* const tograyscale = "convert it to greyscale first, e.g. with `tifftopnm x.tif | ppmtopgm > x.pgm`";
const char* const tounsigned = "convert it to unsigned samples of 1 to 16 bits first, if that loses nothing "
                               "(e.g. with ImageMagick: `convert x.tif -depth 16 x.pgm`)";

class TiffReader final : public ImageReader {
public:
    TiffReader(InStream& in, const std::string& name);
    void readrow(uint8_t* row) override;
    int pagesleftout() const override { return pagesleftout_; }

private:
    [[noreturn]] void fail(const char* message, int code) const {
        errorexit(message, code,
                  name_ + ": damaged TIFF: " + (messages_.reason[0] != '\0' ? messages_.reason : "unreadable"));
    }
    [[noreturn]] void refuse(const std::string& found, const char* todo) const {
        errorexit(headervalueerror, EXIT_HEADER, name_ + ": " + found + ", which vorken does not take: " + todo);
    }
    void examine();
    void start();
    void filltilerow(uint32_t y);
    void unpack(const uint8_t* from, uint8_t* row) const;

    std::string name_;
    std::unique_ptr<TemporaryCopy> copy_;
    TiffSource source_{};
    TiffMessages messages_;
    TiffHandle handle_;
    TIFF* tif_ = nullptr;
    int pagesleftout_ = 0;
    uint16_t bits_ = 0;       // per sample in the file
    bool inverted_ = false;   // min-is-white: 0 is white
    bool tiled_ = false;
    bool started_ = false;
    uint32_t width_ = 0, height_ = 0;
    std::size_t filerowbytes_ = 0;
    // Striped files: a strip at a time when strips are small, otherwise a
    // scanline at a time. Tiled files: a row of tiles.
    bool bystrip_ = false;
    uint32_t rowsperband_ = 0;  // rows a strip or a row of tiles holds
    uint32_t bandfirst_ = 0;    // the image row at the start of band_
    uint32_t bandrows_ = 0;     // rows of band_ filled
    std::size_t bandrowbytes_ = 0;
    std::unique_ptr<uint8_t[]> band_;  // a strip, or a row of tiles, or one scanline
    std::unique_ptr<uint8_t[]> tile_;
    std::size_t tilesize_ = 0;
    uint32_t tilewidth_ = 0, tilelength_ = 0;
    std::size_t tilerowbytes_ = 0;
    uint32_t y_ = 0;
};

TiffReader::TiffReader(InStream& in, const std::string& name) : name_(name) {
    InStream* source = &in;
    if (!in.peeksanywhere()) {
        copy_ = std::make_unique<TemporaryCopy>(in);
        if (!copy_->ok())
            errorexit(headerreaderror, EXIT_HEADER,
                      name_ + ": a TIFF from a pipe is copied to a temporary file first (it is read out of order), and none "
                      "could be written");
        source = &copy_->stream();
    }
    const int64_t size = source->remaining();
    source_.in = source;
    source_.size = size > 0 ? static_cast<uint64_t>(size) : 0;
    TiffOptions options(messages_);
    tif_ = TIFFClientOpenExt("input", "rm", &source_, TiffSource::read, TiffSource::write, TiffSource::seek,
                             TiffSource::close, TiffSource::filesize, TiffSource::map, TiffSource::unmap,
                             options.get());
    handle_.reset(tif_);
    if (tif_ == nullptr) fail(headerreaderror, EXIT_HEADER);
    examine();
    // The pages after the first: their directories are walked, never read.
    const tdir_t pages = TIFFNumberOfDirectories(tif_);
    pagesleftout_ = pages > 1 ? static_cast<int>(pages - 1) : 0;
}

void TiffReader::examine() {
    uint16_t spp = 1, photometric = PHOTOMETRIC_MINISBLACK, format = SAMPLEFORMAT_UINT, compression = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits_);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if (TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) != 1) photometric = PHOTOMETRIC_MINISBLACK;
    const std::string bits = std::to_string(bits_) + (bits_ == 1 ? " bit" : " bits");
    if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
        refuse(photometricname(photometric) +
                   (spp > 1 ? " (" + std::to_string(spp) + " samples a pixel)" : " of " + bits + " a sample"),
               tograyscale);
    if (spp != 1) {
        uint16_t extras = 0;
        uint16_t* kinds = nullptr;
        const bool alpha = TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extras, &kinds) == 1 && extras > 0;
        refuse("a greyscale TIFF with " + std::to_string(spp) + " samples a pixel" +
                   (alpha ? " (grey and alpha or other extra samples)" : ""),
               "the extra samples would be lost; convert it first, e.g. with `tifftopnm x.tif > x.pgm`, which "
               "leaves alpha out");
    }
    if (format == SAMPLEFORMAT_INT) refuse("a TIFF of signed integer samples (" + bits + ")", tounsigned);
    if (format == SAMPLEFORMAT_IEEEFP) refuse("a TIFF of floating-point samples (" + bits + ")", tounsigned);
    if (format != SAMPLEFORMAT_UINT) refuse("a TIFF of sample format " + std::to_string(format), tounsigned);
    if (bits_ < 1 || bits_ > MAXbpp) refuse("a greyscale TIFF of " + bits + " a sample", tounsigned);
    if (TIFFIsCODECConfigured(compression) != 1) {
        const TIFFCodec* codec = TIFFFindCODEC(compression);
        refuse(std::string("a TIFF compressed with ") + (codec != nullptr ? codec->name : "scheme") + " (" +
                   std::to_string(compression) + ")",
               "this build's libtiff does not decode it; convert it first, e.g. with `tiffcp -c none x.tif y.tif` "
               "where libtiff does");
    }
    if (TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width_) != 1 || TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height_) != 1)
        fail(headerreaderror, EXIT_HEADER);
    inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
    tiled_ = TIFFIsTiled(tif_) != 0;
    geometry_.width = static_cast<int>(std::min<uint32_t>(width_, INT32_MAX));
    geometry_.height = static_cast<int>(std::min<uint32_t>(height_, INT32_MAX));
    geometry_.bpp = bits_;
    maxval_ = static_cast<int>((1u << bits_) - 1);
    // A smaller largest value, as a PGM's maxval: the depth is its bit
    // length. Min-is-white samples are turned around the full range.
    uint16_t largest = 0;
    if (!inverted_ && TIFFGetField(tif_, TIFFTAG_MAXSAMPLEVALUE, &largest) == 1 && largest >= 1 && largest < maxval_) {
        maxval_ = largest;
        geometry_.bpp = bitlength(largest);
    }
}

// Once the rows are asked for, that is after the validation of the
// dimensions: the buffers of a strip, a scanline or a row of tiles.
void TiffReader::start() {
    started_ = true;
    filerowbytes_ = (static_cast<std::size_t>(width_) * bits_ + 7) / 8;
    if (tiled_) {
        if (TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tilewidth_) != 1 ||
            TIFFGetField(tif_, TIFFTAG_TILELENGTH, &tilelength_) != 1 || tilewidth_ == 0 || tilelength_ == 0)
            fail(pixelreaderror, EXIT_CODING);
        // Tiles larger than the image (rounded up to whole tiles of 16) or
        // than 1024 hold nothing a file needs; a hostile file's would take
        // memory without bound.
        const auto bound = [](uint32_t extent) { return std::max<uint32_t>(1024, (extent + 15) / 16 * 16); };
        if (tilewidth_ > bound(width_) || tilelength_ > bound(height_)) fail(pixelreaderror, EXIT_CODING);
        if (static_cast<uint64_t>(tilewidth_) * bits_ % 8 != 0) fail(pixelreaderror, EXIT_CODING);
        tilerowbytes_ = static_cast<std::size_t>(tilewidth_) * bits_ / 8;
        const std::size_t across = (width_ + tilewidth_ - 1) / tilewidth_;
        bandrowbytes_ = across * tilerowbytes_;
        rowsperband_ = tilelength_;
        const tmsize_t tilesize = TIFFTileSize(tif_);
        if (tilesize <= 0 || static_cast<std::size_t>(tilesize) < tilerowbytes_ * tilelength_)
            fail(pixelreaderror, EXIT_CODING);
        tilesize_ = static_cast<std::size_t>(tilesize);
        tile_ = std::unique_ptr<uint8_t[]>(new uint8_t[tilesize_]);
        band_ = std::unique_ptr<uint8_t[]>(new uint8_t[bandrowbytes_ * tilelength_]);
        return;
    }
    uint32_t rowsperstrip = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsperstrip);
    rowsperstrip = std::clamp<uint32_t>(rowsperstrip, 1, std::max<uint32_t>(height_, 1));
    const tmsize_t scanline = TIFFScanlineSize(tif_);
    if (scanline <= 0 || static_cast<std::size_t>(scanline) < filerowbytes_) fail(pixelreaderror, EXIT_CODING);
    bandrowbytes_ = static_cast<std::size_t>(scanline);
    // Strips of up to 64 rows are decoded whole, which every codec can;
    // larger ones a scanline at a time, so that memory follows the width.
    bystrip_ = rowsperstrip <= 64;
    rowsperband_ = bystrip_ ? rowsperstrip : 1;
    band_ = std::unique_ptr<uint8_t[]>(new uint8_t[bandrowbytes_ * rowsperband_]);
}

void TiffReader::filltilerow(uint32_t y) {
    const uint32_t rows = std::min(tilelength_, height_ - y);
    for (uint32_t x = 0, i = 0; x < width_; x += tilewidth_, ++i) {
        clearbefore(tile_.get(), tilesize_);
        if (TIFFReadTile(tif_, tile_.get(), x, y, 0, 0) < 0) fail(pixelreaderror, EXIT_CODING);
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(band_.get() + r * bandrowbytes_ + i * tilerowbytes_, tile_.get() + r * tilerowbytes_,
                        tilerowbytes_);
    }
    bandfirst_ = y;
    bandrows_ = rows;
}

void TiffReader::readrow(uint8_t* row) {
    if (!started_) start();
    if (y_ >= height_) errorexit(pixelreaderror, EXIT_CODING);
    if (y_ >= bandfirst_ + bandrows_ || y_ < bandfirst_ || bandrows_ == 0) {
        if (tiled_) {
            filltilerow(y_);
        } else if (bystrip_) {
            const uint32_t strip = TIFFComputeStrip(tif_, y_, 0);
            const uint32_t rows = std::min(rowsperband_, height_ - y_);
            const auto want = static_cast<tmsize_t>(rows * bandrowbytes_);
            clearbefore(band_.get(), static_cast<std::size_t>(want));
            if (TIFFReadEncodedStrip(tif_, strip, band_.get(), want) != want) fail(pixelreaderror, EXIT_CODING);
            bandfirst_ = y_;
            bandrows_ = rows;
        } else {
            clearbefore(band_.get(), bandrowbytes_);
            if (TIFFReadScanline(tif_, band_.get(), y_, 0) < 0) fail(pixelreaderror, EXIT_CODING);
            bandfirst_ = y_;
            bandrows_ = 1;
        }
    }
    unpack(band_.get() + (y_ - bandfirst_) * bandrowbytes_, row);
    ++y_;
}

// A file row (samples of bits_ bits packed most significant bit first, 8
// and 16 bits as whole bytes and 16-bit words in host order) to the PGM
// layout.
void TiffReader::unpack(const uint8_t* from, uint8_t* row) const {
    const std::size_t w = width_;
    const uint32_t top = (1u << bits_) - 1;
    const uint32_t flip = inverted_ ? top : 0;
    const bool wide = geometry_.bpp > 8;
    if (bits_ == 8) {
        for (std::size_t i = 0; i < w; ++i) row[i] = static_cast<uint8_t>(from[i] ^ flip);
        return;
    }
    if (bits_ == 16) {
        for (std::size_t i = 0; i < w; ++i) {
            uint16_t v;
            std::memcpy(&v, from + 2 * i, 2);
            v = static_cast<uint16_t>(v ^ flip);
            if (wide) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else {
                row[i] = static_cast<uint8_t>(v);  // a MaxSampleValue below 256
            }
        }
        return;
    }
    uint64_t acc = 0;
    int have = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < w; ++i) {
        while (have < bits_) {
            acc = acc << 8 | from[at++];
            have += 8;
        }
        have -= bits_;
        const uint32_t v = (static_cast<uint32_t>(acc >> have) & top) ^ flip;
        if (wide) {
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
        } else {
            row[i] = static_cast<uint8_t>(v);
        }
    }
}

// ---------------------------------------------------------------------------
// Writing.

// The output as libtiff writes it: in order, with seeks back for the
// directory's place in the header. A seek is made only when a write lands
// elsewhere than the last one ended.
struct TiffSink {
    OutStream* out;
    uint64_t pos = 0;   // where libtiff writes next
    uint64_t at = 0;    // where the stream stands
    uint64_t size = 0;

    static tmsize_t read(thandle_t, void*, tmsize_t) { return -1; }
    static tmsize_t write(thandle_t h, void* buf, tmsize_t n) {
        auto* s = static_cast<TiffSink*>(h);
        if (n < 0 || s->out == nullptr) return -1;
        try {
            if (s->pos != s->at && !s->out->seekto(s->pos)) return -1;
            s->at = s->pos;
            const std::size_t put = s->out->write(buf, static_cast<std::size_t>(n));
            s->pos += put;
            s->at = s->pos;
            s->size = std::max(s->size, s->pos);
            return static_cast<tmsize_t>(put);
        } catch (...) {
            return -1;
        }
    }
    static toff_t seek(thandle_t h, toff_t offset, int whence) {
        auto* s = static_cast<TiffSink*>(h);
        const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
        const uint64_t to = base + offset;
        if (to > static_cast<uint64_t>(INT64_MAX)) return static_cast<toff_t>(-1);
        s->pos = to;
        return to;
    }
    static int close(thandle_t) { return 0; }
    static toff_t filesize(thandle_t h) { return static_cast<TiffSink*>(h)->size; }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// Samples are written as libtiff's readers all take them: one bit for a
// bilevel image, else 8 or 16 bits, unscaled, with MaxSampleValue naming
// the largest value when it is not the bits' own.
class TiffWriter final : public ImageWriter {
public:
    TiffWriter(OutStream& out, const Geometry& g, int maxval);
    // A file left unfinished (its run failed) is closed without a write:
    // the output it went to may be gone already.
    ~TiffWriter() override {
        if (!finished_) sink_.out = nullptr;
    }
    void writerow(const uint8_t* row) override;
    void finish() override;

private:
    [[noreturn]] void fail(const char* message, int code) const {
        errorexit(message, code, messages_.reason[0] != '\0' ? std::string("libtiff: ") + messages_.reason : "");
    }

    TiffSink sink_{};
    TiffMessages messages_;
    TiffHandle handle_;
    TIFF* tif_ = nullptr;
    Geometry g_;
    uint16_t bits_;
    std::unique_ptr<uint8_t[]> filerow_;
    uint32_t y_ = 0;
    bool finished_ = false;
};

TiffWriter::TiffWriter(OutStream& out, const Geometry& g, int maxval)
    : g_(g), bits_(static_cast<uint16_t>(g.bpp == 1 ? 1 : g.bpp <= 8 ? 8 : 16)) {
    if (!out.seekto(0))
        errorexit(headerwriteerror, EXIT_HEADER,
                  "a TIFF file is written with seeks back, which this output does not take (a pipe or a device): "
                  "name a regular file, or write PGM");
    sink_.out = &out;
    TiffOptions options(messages_);
    tif_ = TIFFClientOpenExt("output", "w", &sink_, TiffSink::read, TiffSink::write, TiffSink::seek, TiffSink::close,
                             TiffSink::filesize, TiffSink::map, TiffSink::unmap, options.get());
    handle_.reset(tif_);
    if (tif_ == nullptr) fail(headerwriteerror, EXIT_HEADER);
    const auto w = static_cast<uint32_t>(g.width), h = static_cast<uint32_t>(g.height);
    const uint32_t top = (1u << bits_) - 1;
    const uint32_t largest = maxval > 0 ? static_cast<uint32_t>(maxval) : (1u << g.bpp) - 1;
    bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, w) == 1 && TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, h) == 1 &&
              TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, bits_) == 1 &&
              TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1}) == 1 &&
              TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, uint16_t{SAMPLEFORMAT_UINT}) == 1 &&
              TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_MINISBLACK}) == 1 &&
              TIFFSetField(tif_, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_NONE}) == 1 &&
              TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG}) == 1 &&
              TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif_, 0)) == 1;
    if (ok && largest < top) ok = TIFFSetField(tif_, TIFFTAG_MAXSAMPLEVALUE, static_cast<uint16_t>(largest)) == 1;
    if (!ok) fail(headerwriteerror, EXIT_HEADER);
    filerow_ = std::make_unique<uint8_t[]>((static_cast<std::size_t>(w) * bits_ + 7) / 8);
}

void TiffWriter::writerow(const uint8_t* row) {
    const auto w = static_cast<std::size_t>(g_.width);
    uint8_t* to = filerow_.get();
    if (bits_ == 1) {
        std::memset(to, 0, (w + 7) / 8);
        for (std::size_t i = 0; i < w; ++i) to[i >> 3] = static_cast<uint8_t>(to[i >> 3] | (row[i] & 1) << (7 - (i & 7)));
    } else if (bits_ == 8) {
        std::memcpy(to, row, w);
    } else {
        for (std::size_t i = 0; i < w; ++i) {
            const auto v = static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
            std::memcpy(to + 2 * i, &v, 2);
        }
    }
    if (TIFFWriteScanline(tif_, to, y_++, 0) != 1) fail(pixelwriteerror, EXIT_CODING);
}

void TiffWriter::finish() {
    if (TIFFFlush(tif_) != 1) fail(pixelwriteerror, EXIT_CODING);
    finished_ = true;
}

}  // namespace

std::unique_ptr<ImageReader> opentiff(InStream& in, const std::string& name) {
    return std::make_unique<TiffReader>(in, name);
}

std::unique_ptr<ImageWriter> createtiff(OutStream& out, const Geometry& g, int maxval) {
    return std::make_unique<TiffWriter>(out, g, maxval);
}

}  // namespace vorken
