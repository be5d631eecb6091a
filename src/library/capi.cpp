// The C interface (vorken.h): each function converts its arguments to the
// C++ interface's records, calls it, and turns whatever it throws into the
// exit code and message of the command line. Nothing else is done here, so
// that the two interfaces cannot differ in what they accept or write.
#include "vorken/vorken.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <stdexcept>

#include "common/platform.hpp"
#include "vorken/vorken.hpp"

namespace {

// The C records are the C++ ones field for field.
static_assert(sizeof(vorken_geometry) == sizeof(vorken::Geometry));
static_assert(sizeof(vorken_params) == sizeof(vorken::Params));
#if defined(__EMSCRIPTEN__)
// The JavaScript wrapper (js/factory.mjs) reads and writes these records at
// these offsets.
static_assert(sizeof(vorken_geometry) == 12 && sizeof(vorken_params) == 28);
static_assert(sizeof(vorken_options) == 24 && offsetof(vorken_options, check) == 8 &&
              offsetof(vorken_options, requirecheck) == 12 && offsetof(vorken_options, threads) == 16 &&
              offsetof(vorken_options, index) == 20);
static_assert(sizeof(vorken_info) == 48 && offsetof(vorken_info, checked) == 40 &&
              offsetof(vorken_info, maxval) == 44);
static_assert(sizeof(size_t) == 4 && sizeof(void*) == 4);
#endif

constexpr const char* NOMEMORY = "error memory allocation";

// The last failure's message, per thread; a fixed array, so that recording
// an allocation failure needs no memory. The program's messages are far
// shorter.
VORKEN_PERTHREAD char lastmessage[256];

void setmessage(const char* message) {
    std::strncpy(lastmessage, message, sizeof lastmessage - 1);
    lastmessage[sizeof lastmessage - 1] = '\0';
}

// Runs f, which returns nothing or throws; the result is the exit code.
template <typename F>
int guarded(F&& f) noexcept {
    try {
        f();
        lastmessage[0] = '\0';
        return VORKEN_OK;
    } catch (const vorken::Error& e) {
        setmessage(e.message());
        return e.code();
    } catch (const std::bad_alloc&) {
        setmessage(NOMEMORY);
    } catch (const std::length_error&) {  // a container asked for more than it can hold
        setmessage(NOMEMORY);
    } catch (...) {
        // Nothing else is thrown but a failure to get a resource of the
        // system's, such as a thread.
        setmessage(NOMEMORY);
    }
    return VORKEN_ECODING;
}

vorken::Geometry geometryof(const vorken_geometry* g) {
    return g == nullptr ? vorken::Geometry{} : vorken::Geometry{g->width, g->height, g->bpp};
}

vorken::Params paramsof(const vorken_params* p) {
    if (p == nullptr) return {};
    return {p->pred, p->evol, p->trigger, p->maxclen, p->wmistart, p->wmimax, p->wminext};
}

vorken_params cparams(const vorken::Params& p) {
    return {p.pred, p.evol, p.trigger, p.maxclen, p.wmistart, p.wmimax, p.wminext};
}

// The C++ options of a compression (check: append the trailer) or of a
// decoding call (check: require one, which the C records call requirecheck).
vorken::Options optionsof(const vorken_options* o, bool decoding = false) {
    vorken::Options options;
    if (o != nullptr) {
        options.maxpixels = o->maxpixels;
        options.check = (decoding ? o->requirecheck : o->check) != 0;
        options.index = !decoding && o->index != 0;
        options.threads = o->threads;
    }
#if defined(__EMSCRIPTEN__)
    options.threads = 1;  // built without threads
#endif
    return options;
}

void putinfo(vorken_info* out, const vorken::Info& info) {
    if (out == nullptr) return;
    out->geometry = {info.geometry.width, info.geometry.height, info.geometry.bpp};
    out->params = cparams(info.params);
    out->checked = info.checked ? 1 : 0;
    out->maxval = info.maxval;
}

// A caller's buffer; a null pointer is an empty one.
template <typename T>
std::span<T> bufferof(T* data, size_t count) {
    return data == nullptr ? std::span<T>() : std::span<T>(data, count);
}

// With requirecheck, a file without a valid check trailer fails before it
// is decoded, as a damaged one.
void requiretrailer(std::span<const uint8_t> cdf, const vorken_options* o) {
    if (o != nullptr && o->requirecheck != 0 && !vorken::info(cdf).checked)
        throw vorken::Error("error decompressing image", VORKEN_ECODING);
}

template <typename U>
int compressto(const U* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
               const vorken_params* params, const vorken_options* options, uint8_t* out, size_t capacity,
               size_t* size) {
    return guarded([&] {
        const size_t n = vorken::compressinto(bufferof(out, capacity), bufferof(samples, count),
                                              geometryof(geometry), paramsof(params), stride, optionsof(options));
        if (size != nullptr) *size = n;
    });
}

template <typename U>
int decompressto(const uint8_t* cdf, size_t cdfsize, U* samples, size_t count, ptrdiff_t stride,
                 const vorken_options* options, vorken_info* info) {
    return guarded([&] {
        const auto file = bufferof(cdf, cdfsize);
        requiretrailer(file, options);
        putinfo(info, vorken::decompress(file, bufferof(samples, count), stride, optionsof(options, true)));
    });
}

template <typename U>
int choose(const U* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
           vorken_params* params) {
    return guarded([&] {
        const vorken::Params chosen =
            vorken::chooseparams(bufferof(samples, count), geometryof(geometry), paramsof(params), stride);
        if (params != nullptr) *params = cparams(chosen);
    });
}

}  // namespace

extern "C" {

const char* vorken_version(void) { return vorken::version; }

const char* vorken_errormessage(void) { return lastmessage; }

void vorken_defaultparams(vorken_params* params) {
    if (params != nullptr) *params = cparams({});
}

void vorken_defaultoptions(vorken_options* options) {
    if (options == nullptr) return;
    const vorken::Options defaults;
    *options = {defaults.maxpixels, defaults.check ? 1 : 0, 0, defaults.threads, defaults.index ? 1 : 0};
}

size_t vorken_compressbound(const vorken_geometry* geometry, const vorken_params* params,
                            const vorken_options* options) {
    return vorken::compressbound(geometryof(geometry), paramsof(params), optionsof(options));
}

int vorken_compress8(const uint8_t* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
                     const vorken_params* params, const vorken_options* options, uint8_t* out, size_t capacity,
                     size_t* size) {
    return compressto(samples, count, stride, geometry, params, options, out, capacity, size);
}

int vorken_compress16(const uint16_t* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
                      const vorken_params* params, const vorken_options* options, uint8_t* out, size_t capacity,
                      size_t* size) {
    return compressto(samples, count, stride, geometry, params, options, out, capacity, size);
}

int vorken_decompress8(const uint8_t* cdf, size_t cdfsize, uint8_t* samples, size_t count, ptrdiff_t stride,
                       const vorken_options* options, vorken_info* info) {
    return decompressto(cdf, cdfsize, samples, count, stride, options, info);
}

int vorken_decompress16(const uint8_t* cdf, size_t cdfsize, uint16_t* samples, size_t count, ptrdiff_t stride,
                        const vorken_options* options, vorken_info* info) {
    return decompressto(cdf, cdfsize, samples, count, stride, options, info);
}

int vorken_verify(const uint8_t* cdf, size_t cdfsize, const vorken_options* options, vorken_info* info) {
    return guarded([&] {
        const auto file = bufferof(cdf, cdfsize);
        requiretrailer(file, options);
        putinfo(info, vorken::verify(file, optionsof(options, true)));
    });
}

int vorken_readinfo(const uint8_t* cdf, size_t cdfsize, vorken_info* info) {
    return guarded([&] { putinfo(info, vorken::info(bufferof(cdf, cdfsize))); });
}

int vorken_chooseparams8(const uint8_t* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
                         vorken_params* params) {
    return choose(samples, count, stride, geometry, params);
}

int vorken_chooseparams16(const uint16_t* samples, size_t count, ptrdiff_t stride, const vorken_geometry* geometry,
                          vorken_params* params) {
    return choose(samples, count, stride, geometry, params);
}

}  // extern "C"
