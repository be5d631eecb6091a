#include "formats/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace vorken {

namespace {

using namespace imagefilemessages;


// The PNG bit depth that holds samples of `bpp` bits: 1, 2, 4, 8 or 16.
int pngdepth(int bpp) { return bpp <= 2 ? bpp : bpp <= 4 ? 4 : bpp <= 8 ? 8 : 16; }

// What a PNG of `depth` bits stores for a sample of `bits` significant bits
// (its sBIT), for every sample value: the value scaled linearly and rounded,
// as the PNG format recommends and netpbm writes. Its top `bits` bits are the
// value again, whatever the rounding.
std::vector<uint16_t> scaletable(int bits, int depth) {
    const uint32_t from = (1u << bits) - 1, to = (1u << depth) - 1;
    std::vector<uint16_t> table(std::size_t{1} << bits);
    for (uint32_t v = 0; v <= from; ++v) table[v] = static_cast<uint16_t>((v * to + from / 2) / from);
    return table;
}

// One libpng reading or writing pass. libpng reports a failure by a long
// jump: every call into it goes through call() or attempt(), which set the
// jump's target in a frame that holds nothing to destroy, and the failure
// becomes an exception only once libpng's frames are left behind. The
// callbacks never throw through libpng: what the stream throws is kept and
// thrown again from there. libpng's own messages are kept, never printed.
class PngCalls {
public:
    PngCalls() = default;
    PngCalls(const PngCalls&) = delete;
    PngCalls& operator=(const PngCalls&) = delete;

    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

    // Runs f, which calls libpng; a libpng failure ends the run with
    // `message` and `code`, and libpng's reason as the detail.
    template <typename F>
    void call(F&& f, const char* message, int code) {
        if (!attempt(f)) fail(message, code);
    }
    // The same, returning false on a libpng failure (what a callback threw
    // is thrown again).
    template <typename F>
    bool attempt(F&& f) {
        if (setjmp(png_jmpbuf(png_)) != 0) {
            if (thrown_) std::rethrow_exception(thrown_);
            return false;
        }
        f();
        return true;
    }
    [[noreturn]] void fail(const char* message, int code) const {
        if (cut_) errorexit(message, code, name_ + ": the PNG file ends early (cut short?)");
        if (std::strstr(reason_, "emory") != nullptr) errorexit(NOMEMORY, EXIT_CODING);
        errorexit(message, code, (name_.empty() ? "" : name_ + ": ") + "damaged PNG: " + reason_);
    }
    // A refusal of what the header describes.
    [[noreturn]] void refuse(const std::string& found, const std::string& todo) const {
        errorexit(headervalueerror, EXIT_HEADER, name_ + ": " + found + ", which vorken does not take: " + todo);
    }
    std::string name_;  // the file, in messages

protected:
    static void onerror(png_structp png, png_const_charp text) {
        auto* self = static_cast<PngCalls*>(png_get_error_ptr(png));
        std::snprintf(self->reason_, sizeof self->reason_, "%s", text != nullptr ? text : "");
        png_longjmp(png, 1);
    }
    static void onwarning(png_structp, png_const_charp) {}

    // What a callback does with a stream: f(), with an exception kept for
    // later and turned into a libpng failure now.
    template <typename F>
    static std::size_t guarded(png_structp png, F&& f) {
        auto* self = static_cast<PngCalls*>(png_get_io_ptr(png));
        std::size_t n = 0;
        try {
            n = f();
        } catch (...) {
            self->thrown_ = std::current_exception();
        }
        if (self->thrown_) png_error(png, "the stream failed");
        return n;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    char reason_[256] = "";
    std::exception_ptr thrown_;
    bool cut_ = false;  // the input ended before libpng had what it needed
};

// One reading pass over a PNG stream, from its signature on.
class PngPass final : public PngCalls {
public:
    PngPass(InStream& in, const std::string& name) : in_(in) {
        name_ = name;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, static_cast<PngCalls*>(this), onerror, onwarning);
        if (png_ == nullptr) errorexit(NOMEMORY, EXIT_CODING);
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            errorexit(NOMEMORY, EXIT_CODING);
        }
        png_set_read_fn(png_, static_cast<PngCalls*>(this), onread);
        // The dimensions are judged by the run's validation, as a PGM's are;
        // libpng's own limits would refuse some first, with other words.
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        // Only the chunks that matter to the samples are read; the others
        // (text, colour profiles, ...) are skipped unread, so that none of
        // them is decompressed or held.
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        static constexpr png_byte kept[] = {'s', 'B', 'I', 'T', 0};
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_AS_DEFAULT, kept, 1);
        png_set_chunk_malloc_max(png_, 1 << 20);
    }
    ~PngPass() { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngPass(const PngPass&) = delete;
    PngPass& operator=(const PngPass&) = delete;

private:
    static void onread(png_structp png, png_bytep data, std::size_t n) {
        auto* self = static_cast<PngPass*>(static_cast<PngCalls*>(png_get_io_ptr(png)));
        if (guarded(png, [&] { return self->in_.read(data, n); }) != n) {
            self->cut_ = true;
            png_error(png, "the file ends early");
        }
    }

    InStream& in_;
};

// What a PNG's header says, once it is known to be greyscale.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int depth = 0;
    bool interlaced = false;
    int sbit = 0;  // significant bits, from sBIT; `depth` without one
};

// The header read by `pass` (after png_read_info); refuses what is not a
// greyscale image without transparency.
PngHeader examine(PngCalls& pass) {
    PngHeader h;
    int colour = 0, interlace = 0;
    pass.call([&] { png_get_IHDR(pass.png(), pass.info(), &h.width, &h.height, &h.depth, &colour, &interlace,
                                 nullptr, nullptr); },
              headerreaderror, EXIT_HEADER);
    const std::string bits = std::to_string(h.depth) + (h.depth == 1 ? " bit" : " bits");
    const char* tograyscale = "convert it first, e.g. with `pngtopnm x.png | ppmtopgm > x.pgm`";
    const char* dropalpha = "the alpha channel would be lost; if it holds nothing, drop it first, e.g. with "
                            "`pngtopnm x.png > x.pgm`";
    switch (colour) {
        case PNG_COLOR_TYPE_GRAY: break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: pass.refuse("a greyscale PNG with an alpha channel (" + bits + ")", dropalpha);
        case PNG_COLOR_TYPE_RGB: pass.refuse("an RGB colour PNG (" + bits + " a sample)", tograyscale);
        case PNG_COLOR_TYPE_RGB_ALPHA:
            pass.refuse("an RGB colour PNG with an alpha channel (" + bits + " a sample)", tograyscale);
        case PNG_COLOR_TYPE_PALETTE: pass.refuse("a palette (indexed-colour) PNG of " + bits, tograyscale);
        default: pass.refuse("a PNG of colour type " + std::to_string(colour), tograyscale);
    }
    if (png_get_valid(pass.png(), pass.info(), PNG_INFO_tRNS) != 0)
        pass.refuse("a greyscale PNG with a transparent grey (a tRNS chunk)",
               "the transparency would be lost; to drop it, convert first, e.g. with `pngtopnm x.png > x.pgm`");
    h.interlaced = interlace != PNG_INTERLACE_NONE;
    // An sBIT that another PNG depth would hold (16 bits with sBIT 8) is
    // not taken: the file written back would have that depth.
    h.sbit = h.depth;
    png_color_8p sig = nullptr;
    if (png_get_sBIT(pass.png(), pass.info(), &sig) != 0 && sig != nullptr && sig->gray >= 1 && sig->gray < h.depth &&
        pngdepth(sig->gray) == h.depth)
        h.sbit = sig->gray;
    return h;
}

std::size_t pngrowbytes(png_uint_32 width, int depth) {
    // After png_set_packing: a byte for each sample up to 8 bits.
    return static_cast<std::size_t>(width) * (depth > 8 ? 2 : 1);
}

// The sample at i of a row as libpng hands it out (packed depths expanded
// to a byte each, 16 bits most significant byte first).
inline uint32_t sampleat(const uint8_t* row, std::size_t i, bool wide) {
    return wide ? static_cast<uint32_t>(row[2 * i] << 8 | row[2 * i + 1]) : row[i];
}

// True when every sample of the image that `pass` has read the header of
// is what a PNG stores for its top `h.sbit` bits (scaletable): only then
// do those bits alone restore the file. Reads the rest of the image data,
// pass by pass when it is interlaced.
bool samplesfitsbit(PngCalls& pass, const PngHeader& h) {
    const std::vector<uint16_t> stored = scaletable(h.sbit, h.depth);
    const int shift = h.depth - h.sbit;
    const bool wide = h.depth > 8;
    pass.call([&] {
        if (h.depth < 8) png_set_packing(pass.png());
        png_read_update_info(pass.png(), pass.info());
    }, headerreaderror, EXIT_HEADER);
    std::vector<uint8_t> row(pngrowbytes(h.width, h.depth));
    const int passes = h.interlaced ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        const png_uint_32 rows = h.interlaced ? PNG_PASS_ROWS(h.height, p) : h.height;
        const png_uint_32 cols = h.interlaced ? PNG_PASS_COLS(h.width, p) : h.width;
        if (cols == 0) continue;
        for (png_uint_32 y = 0; y < rows; ++y) {
            pass.call([&] { png_read_row(pass.png(), row.data(), nullptr); }, pixelreaderror, EXIT_CODING);
            for (std::size_t i = 0; i < cols; ++i) {
                const uint32_t s = sampleat(row.data(), i, wide);
                if (stored[s >> shift] != s) return false;
            }
        }
    }
    return true;
}

class PngReader final : public ImageReader {
public:
    PngReader(InStream& in, const std::string& name);
    void readrow(uint8_t* row) override;

private:
    void start();
    InStream& copyof(InStream& in);

    std::string name_;
    std::unique_ptr<TemporaryCopy> copy_;
    std::unique_ptr<PngPass> pass_;
    PngHeader header_;
    int shift_ = 0;  // the low bits of each sample that sBIT says are not the sample's
    bool started_ = false;
    std::size_t filerowbytes_ = 0;
    std::unique_ptr<uint8_t[]> filerow_;  // a row as libpng gives it, when that is not the PGM layout
    std::unique_ptr<uint8_t[]> image_;    // an interlaced image, whole
    int64_t filesize_ = -1;               // where the input tells
    uint32_t y_ = 0;
};

InStream& PngReader::copyof(InStream& in) {
    copy_ = std::make_unique<TemporaryCopy>(in);
    if (!copy_->ok())
        errorexit(headerreaderror, EXIT_HEADER,
                  name_ + ": a PNG from a pipe whose header lies far in, that is interlaced or that has to be read "
                          "twice (its sBIT is below its depth) is copied to a temporary file first, and none could be "
                          "written");
    return copy_->stream();
}

PngReader::PngReader(InStream& in, const std::string& name) : name_(name) {
    InStream* source = &in;
    // The header, and whether the samples fit its sBIT, are read by peeking,
    // so that the image is then read from its start. A pipe is peeked into
    // only as far as it holds bytes back; beyond that, or to read the image
    // twice, it is copied first.
    for (;;) {
        PeekInStream ahead(*source);
        PngPass look(ahead, name_);
        const bool whole = source->peeksanywhere();
        if (!look.attempt([&] { png_read_info(look.png(), look.info()); })) {
            if (whole) look.fail(headerreaderror, EXIT_HEADER);
            source = &copyof(in);
            continue;
        }
        header_ = examine(look);
        // An interlaced image is held whole: its size is judged against the
        // file's first, which a pipe does not tell.
        if (!whole && header_.interlaced) {
            source = &copyof(in);
            continue;
        }
        if (header_.sbit < header_.depth) {
            if (!whole) {
                source = &copyof(in);
                continue;
            }
            // Dimensions that the validation refuses are not read.
            const bool inlimits = header_.width <= MAXdimension && header_.height <= MAXdimension;
            if (inlimits && samplesfitsbit(look, header_)) shift_ = header_.depth - header_.sbit;
        }
        break;
    }
    filesize_ = source->remaining();
    geometry_ = {static_cast<int>(header_.width), static_cast<int>(header_.height), header_.depth - shift_};
    maxval_ = static_cast<int>((1u << geometry_.bpp) - 1);
    pass_ = std::make_unique<PngPass>(*source, name_);
    pass_->call([&] { png_read_info(pass_->png(), pass_->info()); }, headerreaderror, EXIT_HEADER);
}

// Once the rows are asked for, that is after the validation of the
// dimensions: libpng's row buffers, and the whole image when it is
// interlaced (its rows come in seven passes over the image).
void PngReader::start() {
    started_ = true;
    const bool interlaced = header_.interlaced;
    pass_->call([&] {
        if (header_.depth < 8) png_set_packing(pass_->png());
        if (interlaced) png_set_interlace_handling(pass_->png());
        png_read_update_info(pass_->png(), pass_->info());
    }, pixelreaderror, EXIT_CODING);
    filerowbytes_ = pngrowbytes(header_.width, header_.depth);
    if (interlaced) {
        // Deflate shrinks data at most 1032 times: a file too short for the
        // rows its header claims is damaged, and the image is not taken
        // for it.
        const uint64_t packed = (static_cast<uint64_t>(header_.width) * static_cast<uint64_t>(header_.depth) + 7) / 8;
        const uint64_t filtered = static_cast<uint64_t>(header_.height) * (packed + 1);
        if (filesize_ >= 0 && static_cast<uint64_t>(filesize_) * 1032 + 65536 < filtered)
            errorexit(pixelreaderror, EXIT_CODING,
                      name_ + ": damaged PNG: the file is too short for an image of " + std::to_string(header_.width) +
                          " x " + std::to_string(header_.height) + " samples");
        image_ = std::unique_ptr<uint8_t[]>(new uint8_t[filerowbytes_ * header_.height]);
        std::vector<png_bytep> rows(header_.height);
        for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = image_.get() + y * filerowbytes_;
        pass_->call([&] { png_read_image(pass_->png(), rows.data()); }, pixelreaderror, EXIT_CODING);
    } else if (shift_ != 0) {
        filerow_ = std::unique_ptr<uint8_t[]>(new uint8_t[filerowbytes_]);
    }
}

void PngReader::readrow(uint8_t* row) {
    if (!started_) start();
    const uint8_t* from = row;
    if (image_) {
        from = image_.get() + std::size_t{y_} * filerowbytes_;
        if (shift_ == 0) std::memcpy(row, from, filerowbytes_);
    } else {
        uint8_t* to = shift_ != 0 ? filerow_.get() : row;
        pass_->call([&] { png_read_row(pass_->png(), to, nullptr); }, pixelreaderror, EXIT_CODING);
        from = to;
    }
    ++y_;
    if (shift_ == 0) return;
    const bool wide = header_.depth > 8, widerow = geometry_.bpp > 8;
    for (std::size_t i = 0; i < header_.width; ++i) {
        const uint32_t v = sampleat(from, i, wide) >> shift_;
        if (widerow) {
            row[2 * i] = static_cast<uint8_t>(v >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(v);
        } else {
            row[i] = static_cast<uint8_t>(v);
        }
    }
}

// ---------------------------------------------------------------------------

class PngWriter final : public ImageWriter {
public:
    PngWriter(OutStream& out, const Geometry& g);
    void writerow(const uint8_t* row) override;
    void finish() override;

private:
    struct Calls final : PngCalls {
        friend class PngWriter;
        Calls() = default;
        ~Calls() {
            if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
        }
        Calls(const Calls&) = delete;
        Calls& operator=(const Calls&) = delete;
        static void onwrite(png_structp png, png_bytep data, std::size_t n) {
            auto* self = static_cast<Calls*>(static_cast<PngCalls*>(png_get_io_ptr(png)));
            if (guarded(png, [&] { return self->out->write(data, n); }) != n) png_error(png, "the write failed");
        }
        static void onflush(png_structp) {}
        OutStream* out = nullptr;
    };

    Calls calls_;
    Geometry g_;
    int depth_;
    std::vector<uint16_t> stored_;         // the scaled samples, when bpp is no PNG depth
    std::unique_ptr<uint8_t[]> filerow_;  // a row scaled to the PNG's depth
};

PngWriter::PngWriter(OutStream& out, const Geometry& g) : g_(g), depth_(pngdepth(g.bpp)) {
    calls_.out = &out;
    calls_.png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<PngCalls*>(&calls_),
                                          Calls::onerror, Calls::onwarning);
    if (calls_.png_ == nullptr) errorexit(NOMEMORY, EXIT_CODING);
    calls_.info_ = png_create_info_struct(calls_.png_);
    if (calls_.info_ == nullptr) errorexit(NOMEMORY, EXIT_CODING);
    if (depth_ != g.bpp) {
        stored_ = scaletable(g.bpp, depth_);
        filerow_ = std::unique_ptr<uint8_t[]>(new uint8_t[pngrowbytes(static_cast<png_uint_32>(g.width), depth_)]);
    }
    png_structp png = calls_.png_;
    png_infop info = calls_.info_;
    const int bpp = g.bpp, depth = depth_;
    calls_.call([&] {
        png_set_write_fn(png, static_cast<PngCalls*>(&calls_), Calls::onwrite, Calls::onflush);
        png_set_IHDR(png, info, static_cast<png_uint_32>(g.width), static_cast<png_uint_32>(g.height), depth,
                     PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (bpp != depth) {
            png_color_8 sig{};
            sig.gray = static_cast<png_byte>(bpp);
            png_set_sBIT(png, info, &sig);
        }
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_write_info(png, info);
        if (depth < 8) png_set_packing(png);
    }, headerwriteerror, EXIT_HEADER);
}

void PngWriter::writerow(const uint8_t* row) {
    const uint8_t* from = row;
    if (filerow_) {
        const bool widein = g_.bpp > 8, wideout = depth_ > 8;
        uint8_t* to = filerow_.get();
        for (std::size_t i = 0; i < static_cast<std::size_t>(g_.width); ++i) {
            const uint32_t s = stored_[sampleat(row, i, widein) & (stored_.size() - 1)];
            if (wideout) {
                to[2 * i] = static_cast<uint8_t>(s >> 8);
                to[2 * i + 1] = static_cast<uint8_t>(s);
            } else {
                to[i] = static_cast<uint8_t>(s);
            }
        }
        from = to;
    }
    calls_.call([&] { png_write_row(calls_.png(), from); }, pixelwriteerror, EXIT_CODING);
}

void PngWriter::finish() {
    calls_.call([&] { png_write_end(calls_.png(), nullptr); }, pixelwriteerror, EXIT_CODING);
}

}  // namespace

std::unique_ptr<ImageReader> openpng(InStream& in, const std::string& name) {
    return std::make_unique<PngReader>(in, name);
}

std::unique_ptr<ImageWriter> createpng(OutStream& out, const Geometry& g, int maxval) {
    (void)maxval;  // PNG keeps only the depth: sBIT, the maxval's bit length
    return std::make_unique<PngWriter>(out, g);
}

}  // namespace vorken
