// The Python module vorken._vorken: compress, decompress and info between
// NumPy arrays (or any object with the buffer protocol) and the bytes of a
// compressed file, through the library's buffer interface.
//
// Row-strided 2-D views (a crop of a larger array, every other row, ...)
// are handed to the library as they are, with their row stride. Views the
// library cannot address with a row stride alone (columns not adjacent,
// negative strides, byte order not the machine's, misaligned 16-bit data)
// are gathered into, or scattered from, a contiguous temporary. The GIL is
// released for all of that and for the coding itself.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <vorken/vorken.hpp>

namespace py = pybind11;

namespace {

// vorken.VorkenError (defined in Python, vorken/_errors.py), looked up once.
PyObject* vorkenerror = nullptr;

// A buffer held for the duration of a call; the exporter keeps its memory
// in place (and, for NumPy, refuses a resize) until it is released.
class HeldBuffer {
public:
    HeldBuffer(PyObject* object, int flags) {
        if (PyObject_GetBuffer(object, &view_, flags) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
};

std::string typename_of(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

// How an object describes its element type in messages: NumPy's dtype name
// when it has one, else the buffer's format code.
std::string typedescription(py::handle object, const Py_buffer& view) {
    if (py::hasattr(object, "dtype")) return py::str(object.attr("dtype"));
    return std::string("format '") + (view.format ? view.format : "B") + "'";
}

// A 2-D array of 8- or 16-bit unsigned samples: sample (y, x) lies at
// base + y * rowstep + x * colstep bytes.
struct Plane {
    std::byte* base = nullptr;
    Py_ssize_t height = 0, width = 0, rowstep = 0, colstep = 0;
    int itemsize = 1;
    bool swapped = false;  // 16-bit samples in the other byte order

    // The row stride in samples when the library can address the plane
    // directly: adjacent columns, rows in order at a whole number of
    // samples, aligned, in the machine's byte order.
    std::optional<std::ptrdiff_t> librarystride() const {
        if (swapped || reinterpret_cast<std::uintptr_t>(base) % itemsize != 0) return std::nullopt;
        if (width > 1 && colstep != itemsize) return std::nullopt;
        if (height == 1) return 0;
        if (rowstep % itemsize != 0 || rowstep / itemsize < width) return std::nullopt;
        return rowstep / itemsize;
    }
    // Number of samples the library's span must cover for `stride`.
    std::size_t spanlength(std::ptrdiff_t stride) const {
        const std::size_t s = stride == 0 ? width : stride;
        return s * (height - 1) + width;
    }
    template <typename T>
    T at(Py_ssize_t y, Py_ssize_t x) const {
        T v;
        std::memcpy(&v, base + y * rowstep + x * colstep, sizeof v);
        if constexpr (sizeof(T) == 2)
            if (swapped) v = static_cast<T>((v << 8) | (v >> 8));
        return v;
    }
    template <typename T>
    void put(Py_ssize_t y, Py_ssize_t x, T v) const {
        if constexpr (sizeof(T) == 2)
            if (swapped) v = static_cast<T>((v << 8) | (v >> 8));
        std::memcpy(base + y * rowstep + x * colstep, &v, sizeof v);
    }
};

// Reads the element type from a buffer format: "B" or "H" with an optional
// byte-order prefix. 0 when it is neither.
int sampleitemsize(const Py_buffer& view, bool& swapped) {
    const char* f = view.format ? view.format : "B";
    char order = '@';
    if (std::strchr("@=<>!", *f) != nullptr && *f != '\0') order = *f++;
    swapped = false;
    if (std::strcmp(f, "B") == 0 && view.itemsize == 1) return 1;
    if (std::strcmp(f, "H") == 0 && view.itemsize == 2) {
        const bool little = std::endian::native == std::endian::little;
        swapped = (order == '<' && !little) || ((order == '>' || order == '!') && little);
        return 2;
    }
    return 0;
}

// Describes `view` as a plane, or raises the TypeError/ValueError that says
// why it is none. `what` names the argument in messages.
Plane planeof(py::handle object, const Py_buffer& view, const char* what) {
    Plane p;
    p.itemsize = sampleitemsize(view, p.swapped);
    if (p.itemsize == 0)
        throw py::type_error(std::string(what) + " must hold uint8 or uint16 samples, not " +
                             typedescription(object, view));
    if (view.ndim != 2)
        throw py::value_error(std::string(what) + " must be a 2-D array (height, width), not " +
                              std::to_string(view.ndim) + "-D");
    p.base = static_cast<std::byte*>(view.buf);
    p.height = view.shape[0];
    p.width = view.shape[1];
    p.rowstep = view.strides ? view.strides[0] : view.shape[1] * view.itemsize;
    p.colstep = view.strides ? view.strides[1] : view.itemsize;
    return p;
}

std::string shapetext(Py_ssize_t height, Py_ssize_t width) {
    return "(" + std::to_string(height) + ", " + std::to_string(width) + ")";
}

// A Python integer (or anything with __index__) as a C int; values beyond
// the int range saturate, so the library refuses them with its range
// message as the command line does.
int intarg(py::handle value, const char* name) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not " + typename_of(value));
    py::int_ v = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!v) throw py::error_already_set();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow > 0 || x > INT_MAX) return INT_MAX;
    if (overflow < 0 || x < INT_MIN) return INT_MIN;
    return static_cast<int>(x);
}

// The samples in a contiguous vector of T, in the machine's byte order.
template <typename T>
std::vector<T> gather(const Plane& p) {
    std::vector<T> out(static_cast<std::size_t>(p.height) * p.width);
    T* d = out.data();
    for (Py_ssize_t y = 0; y < p.height; ++y)
        for (Py_ssize_t x = 0; x < p.width; ++x) *d++ = p.at<T>(y, x);
    return out;
}

template <typename T>
void scatter(const std::vector<T>& samples, const Plane& p) {
    const T* s = samples.data();
    for (Py_ssize_t y = 0; y < p.height; ++y)
        for (Py_ssize_t x = 0; x < p.width; ++x) p.put<T>(y, x, *s++);
}

// The smallest depth that holds every sample, at least 1.
template <typename T>
int smallestdepth(const Plane& p) {
    unsigned top = 0;
    for (Py_ssize_t y = 0; y < p.height; ++y)
        for (Py_ssize_t x = 0; x < p.width; ++x) top |= p.at<T>(y, x);
    return std::max(1, static_cast<int>(std::bit_width(top)));
}

template <typename T>
std::vector<uint8_t> compressplane(const Plane& p, std::optional<int> bpp, const vorken::Params& params,
                                   const vorken::Options& options) {
    const vorken::Geometry g{static_cast<int>(std::min<Py_ssize_t>(p.width, INT_MAX)),
                             static_cast<int>(std::min<Py_ssize_t>(p.height, INT_MAX)),
                             bpp ? *bpp : smallestdepth<T>(p)};
    if (const auto stride = p.librarystride()) {
        const std::span<const T> samples(reinterpret_cast<const T*>(p.base), p.spanlength(*stride));
        return vorken::compress(samples, g, params, *stride, options);
    }
    const std::vector<T> copy = gather<T>(p);
    return vorken::compress(std::span<const T>(copy), g, params, 0, options);
}

py::bytes compress(py::handle array, py::handle bpparg, py::handle pred, py::handle evol, py::handle trigger,
                   py::handle maxclen, py::handle wm, bool check, bool index) {
    if (!PyObject_CheckBuffer(array.ptr()))
        throw py::type_error("vorken.compress() needs a 2-D uint8 or uint16 array, not " + typename_of(array));
    const HeldBuffer view(array.ptr(), PyBUF_RECORDS_RO);
    const Plane p = planeof(array, *view, "the image");
    if (p.height == 0 || p.width == 0)
        throw py::value_error("vorken.compress() cannot code an empty image, shape " + shapetext(p.height, p.width));

    std::optional<int> bpp;
    if (!bpparg.is_none()) {
        bpp = intarg(bpparg, "bpp");
        if (*bpp < 1 || *bpp > 16) throw py::value_error("bpp must be 1 to 16 or None, not " + std::to_string(*bpp));
        if (p.itemsize == 1 && *bpp > 8)
            throw py::value_error("bpp " + std::to_string(*bpp) + " needs uint16 samples; uint8 holds 8 bits");
    }
    if (!PySequence_Check(wm.ptr()) || py::len(wm) != 3)
        throw py::type_error("wm must be a sequence of three integers (wmistart, wmimax, wminext)");
    const py::sequence wms = py::reinterpret_borrow<py::sequence>(wm);
    const vorken::Params params{intarg(pred, "pred"),     intarg(evol, "evol"),       intarg(trigger, "trigger"),
                                intarg(maxclen, "maxclen"), intarg(wms[0], "wmistart"), intarg(wms[1], "wmimax"),
                                intarg(wms[2], "wminext")};
    vorken::Options options;
    options.check = check;
    options.index = index;
    std::vector<uint8_t> cdf;
    {
        py::gil_scoped_release nogil;
        cdf = p.itemsize == 1 ? compressplane<uint8_t>(p, bpp, params, options)
                              : compressplane<uint16_t>(p, bpp, params, options);
    }
    return py::bytes(reinterpret_cast<const char*>(cdf.data()), cdf.size());
}

// The compressed bytes of `data`, which must be one contiguous block.
std::span<const uint8_t> bytesof(const HeldBuffer& view) {
    return {static_cast<const uint8_t*>(view->buf), static_cast<std::size_t>(view->len)};
}

HeldBuffer holdbytes(py::handle data, const char* function) {
    if (!PyObject_CheckBuffer(data.ptr()))
        throw py::type_error(std::string(function) + " needs a bytes-like object, not " + typename_of(data));
    try {
        return HeldBuffer(data.ptr(), PyBUF_SIMPLE);
    } catch (py::error_already_set&) {
        throw py::value_error(std::string(function) + " needs the compressed bytes in one contiguous block");
    }
}

py::dict infodict(const vorken::Info& i) {
    py::dict d;
    d["width"] = i.geometry.width;
    d["height"] = i.geometry.height;
    d["bpp"] = i.geometry.bpp;
    d["pred"] = i.params.pred;
    d["evol"] = i.params.evol;
    d["trigger"] = i.params.trigger;
    d["maxclen"] = i.params.maxclen;
    d["wm"] = py::make_tuple(i.params.wmistart, i.params.wmimax, i.params.wminext);
    d["check"] = i.checked;
    return d;
}

py::dict info(py::handle data) {
    const HeldBuffer view = holdbytes(data, "vorken.info()");
    return infodict(vorken::info(bytesof(view)));
}

template <typename T>
void decompressplane(std::span<const uint8_t> cdf, const Plane& p, const vorken::Options& options) {
    if (const auto stride = p.librarystride()) {
        const std::span<T> samples(reinterpret_cast<T*>(p.base), p.height == 0 ? 0 : p.spanlength(*stride));
        vorken::decompress(cdf, samples, *stride, options);
        return;
    }
    std::vector<T> copy(static_cast<std::size_t>(p.height) * p.width);
    vorken::decompress(cdf, std::span<T>(copy), 0, options);
    scatter(copy, p);
}

py::object decompress(py::handle data, py::handle out, bool check, py::handle threads) {
    const int threadcount = intarg(threads, "threads");
    if (threadcount < 0) throw py::value_error("threads must be 0 (one per core) or more, not " +
                                               std::to_string(threadcount));
    const HeldBuffer cdfview = holdbytes(data, "vorken.decompress()");
    const std::span<const uint8_t> cdf = bytesof(cdfview);
    const vorken::Info i = vorken::info(cdf);
    const int width = i.geometry.width, height = i.geometry.height, bpp = i.geometry.bpp;

    py::object result;
    if (out.is_none()) {
        if (bpp <= 8)
            result = py::array_t<uint8_t>({height, width});
        else
            result = py::array_t<uint16_t>({height, width});
    } else {
        if (!PyObject_CheckBuffer(out.ptr()))
            throw py::type_error("out must be a 2-D uint8 or uint16 array, not " + typename_of(out));
        result = py::reinterpret_borrow<py::object>(out);
    }
    const HeldBuffer outview(result.ptr(), PyBUF_RECORDS_RO);
    const Plane p = planeof(result, *outview, "out");
    if (outview->readonly) throw py::value_error("out is read-only");
    if (p.height != height || p.width != width)
        throw py::value_error("out has shape " + shapetext(p.height, p.width) + ", the image is " +
                              shapetext(height, width));
    if (p.itemsize == 1 && bpp > 8)
        throw py::type_error("out must be uint16 for an image of " + std::to_string(bpp) + " bits");
    vorken::Options options;
    options.check = check;
    options.threads = threadcount;
    {
        py::gil_scoped_release nogil;
        if (p.itemsize == 1)
            decompressplane<uint8_t>(cdf, p, options);
        else
            decompressplane<uint16_t>(cdf, p, options);
    }
    return result;
}

const char* const compressdoc = R"(compress(array, *, bpp=None, pred=8, evol=3, trigger=0, maxclen=26, wm=(0, 6, 2048), check=False, index=False) -> bytes

Compresses a 2-D uint8 or uint16 array (height, width) into the bytes of a
complete compressed file, the same bytes `vorken c` writes for the image as
a PGM file with maxval 2**bpp - 1 and the same switches.

bpp: bits per sample, 1 to 16 (uint8 arrays: up to 8); None takes the
smallest depth that holds every sample (at least 1). A sample above 2**bpp - 1
raises VorkenError("pixel value out of range in infile", code 4).
pred, evol, trigger, maxclen, wm=(wmistart, wmimax, wminext): the codec
switches of the command line, with its defaults; values the program refuses
raise VorkenError with its message and code 1.
check: append the check trailer of `vorken c -check` (maxval 2**bpp - 1 and a
CRC-32C of the samples), which decompress() and `vorken t` verify.
index: append the band index of `vorken c -index`, with which decompress()
with threads decodes bands of rows at once; every decoder reads the data as
it would without it.

The image is read in place when its rows are each contiguous: C-contiguous
arrays and row-strided views of them (crops, a[::2], a[10:20, 5:50]). Other
views (columns not adjacent as in a[:, ::2], negative strides, Fortran order,
byte order not the machine's, misaligned data) are first copied into a
contiguous temporary. The GIL is released while the image is read and coded.

Raises TypeError for objects without the buffer protocol and for other
sample types, ValueError for other shapes and for an empty image.)";

const char* const decompressdoc = R"(decompress(data, out=None, *, check=False, threads=1) -> numpy.ndarray

Restores the image of a compressed file (bytes, bytearray, memoryview or any
contiguous buffer) as a 2-D array (height, width): uint8 for depths up to 8,
uint16 above.

out: a writable 2-D uint8 or uint16 array of the image's shape to restore
into (uint8 only for depths up to 8); it is returned. It is written in place
when its rows are each contiguous; otherwise (columns not adjacent, negative
strides, byte order not the machine's) the image is restored into a
temporary and copied over. The GIL is released while decoding.

threads: the threads decoding may use, 0 for one per core; data with a band
index (compress(index=True)) is then decoded a band per thread, other data
restores its rows on a second thread. The image is the same.

Damaged or foreign data raises VorkenError with the program's message and
code, e.g. "bad CDF header" (3) or "error decompressing image" (4); data
with a check trailer is verified against it, and a mismatch raises the
latter. When it raises, `out` may hold some or all of the rows decoded
before the failure was found (a mismatch with the trailer shows only after
the last row): its contents are then undefined, not the image.

check: require the check trailer (as `vorken d -check`): data that does not
end in a valid trailer raises "error decompressing image" (4), so that
damage which also reached the trailer cannot pass for data written without
one.)";

const char* const infodoc = R"(info(data) -> dict

The header of a compressed file, without decoding: a dict with width, height,
bpp, pred, evol, trigger, maxclen, wm (wmistart, wmimax, wminext) and check
(whether the data ends in a valid check trailer), the keyword arguments of
compress() that made it. A bad header raises
VorkenError as decompress() would.)";

}  // namespace

PYBIND11_MODULE(_vorken, m) {
    m.doc() = "vorken codec core; use the vorken package.";
    m.attr("__version__") = vorken::version;

    py::object error = py::module_::import("vorken._errors").attr("VorkenError");
    vorkenerror = error.inc_ref().ptr();  // lives as long as the process
    py::register_exception_translator([](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const vorken::Error& failure) {
            py::object instance = py::reinterpret_borrow<py::object>(vorkenerror)(failure.message(), failure.code());
            PyErr_SetObject(vorkenerror, instance.ptr());
        }
    });

    m.def("compress", &compress, compressdoc, py::arg("array"), py::kw_only(), py::arg("bpp") = py::none(),
          py::arg("pred") = 8, py::arg("evol") = 3, py::arg("trigger") = 0, py::arg("maxclen") = 26,
          py::arg("wm") = py::make_tuple(0, 6, 2048), py::arg("check") = false, py::arg("index") = false);
    m.def("decompress", &decompress, decompressdoc, py::arg("data"), py::arg("out") = py::none(), py::kw_only(),
          py::arg("check") = false, py::arg("threads") = 1);
    m.def("info", &info, infodoc, py::arg("data"));
}
