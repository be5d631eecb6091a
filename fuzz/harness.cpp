#include "harness.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "coder/model.hpp"
#include "common/crc32c.hpp"
#include "formats/bandindex.hpp"
#include "formats/headers.hpp"
#include "formats/streams.hpp"
#include "formats/trailer.hpp"
#include "common/errors.hpp"
#include "library/run.hpp"
#include "frontend/settings.hpp"
#include "harnessutil.hpp"
#include "pipeline/autoparams.hpp"
#include "pipeline/pipelines.hpp"
#include "common/dispatch.hpp"
#include "vorken/vorken.hpp"

namespace vorkenfuzz {

namespace detail {

// The settings are taken by value, so a run never alters those of the caller and one Settings can
// serve several runs.
Outcome run(Settings s, std::span<const uint8_t> input) {
    vorken::MemoryInStream in(input);
    return run(std::move(s), in);
}

Outcome run(Settings s, vorken::InStream& in, const std::string& inname) {
    Outcome o;
    vorken::MemoryOutStream out(o.output);
    try {
        o.pagesleftout = vorken::runstreams(s, in, out, vorken::ImageFormat::pgm, inname);
        o.ok = true;
    } catch (const vorken::Error& e) {
        o.code = e.code();
        o.message = e.message();
        o.detail = e.detail();
    }
    o.settings = s;
    return o;
}

std::string othercopy(const Settings& s, std::span<const uint8_t> input, const Outcome& first) {
    using vorken::RowLoops;
    const RowLoops inuse = vorken::rowloopsinuse();
    const RowLoops other = inuse == RowLoops::v3 ? RowLoops::baseline : RowLoops::v3;
    const vorken::RowLoopsOverride use(other);
    if (!use.active()) return "";
    const Outcome second = run(s, input);
    if (sameoutcome(first, second)) return "";
    return std::string("the row loops gave ") + describe(first) + " (" + std::to_string(first.output.size()) +
           " bytes) in one copy, " + describe(second) + " (" + std::to_string(second.output.size()) +
           " bytes) in the other";
}

// The outcome named single is the reference; threads is used for the wording alone.
std::string samebytes(const Outcome& threaded, const Outcome& single, int threads) {
    if (sameoutcome(threaded, single)) return "";
    return "one thread gave " + describe(single) + " (" + std::to_string(single.output.size()) + " bytes), " +
           std::to_string(threads) + " threads " + describe(threaded) + " (" +
           std::to_string(threaded.output.size()) + " bytes)";
}

// Repeats a run on the given number of threads, with first standing for the one-thread outcome.
// One thread would repeat that same run, so it is skipped.
std::string onthreads(const Settings& s, int threads, std::span<const uint8_t> input, const Outcome& first) {
    if (threads == 1) return "";
    Settings t = s;
    t.threads = threads;
    return samebytes(run(t, input), first, threads);
}

std::string describe(const Outcome& o) {
    return o.ok ? std::string("success") : "error " + std::to_string(o.code) + " \"" + o.message + "\"";
}

// The settings are left out of the comparison on purpose: runs that differ in threads or row type
// must still count as equal when code, message and bytes agree.
bool sameoutcome(const Outcome& a, const Outcome& b) {
    return a.ok == b.ok && a.code == b.code && a.message == b.message && a.output == b.output;
}

namespace {

// The messages of the validation that a value read from a header can trigger.
constexpr std::string_view headervalidation[] = {
    "width<0 || width>30000",
    "height<0 || height>30000",
    "bpp<0 || bpp>16",
    "bpp<1",
    "pred<MINpred || pred>MAXpred",
    "evol<MINevol || evol>MAXevol",
    "trigger<MINtrigger || trigger>MAXtrigger",
    "maxclen<=bpp || maxclen>MAXmaxclen",
    "wmistart<MINwmistart || wmistart>wmimax",
    "wmimax>MAXwmimax",
    "wminext<MINwminext || wminext>MAXwminext",
};

}  // namespace

// What checking the settings can raise: the header-triggered messages plus four that need command
// line values. The set is built on the first call and shared afterwards.
const std::set<Failure>& validationfailures() {
    static const std::set<Failure> f = [] {
        std::set<Failure> s;
        for (std::string_view m : headervalidation) s.insert({1, m});
        s.insert({1, "trigger%10"});
        s.insert({1, "1<<ceil_log_2(wminext) != wminext"});
        s.insert({1, "-decoronly not allowed for decompression"});
        s.insert({1, "-check not allowed with -decoronly"});
        return s;
    }();
    return f;
}

// Narrower than validationfailures() by its four extra entries, so a plain decompression that
// fails with, say, "trigger%10" is reported.
const std::set<Failure>& decodefailures() {
    static const std::set<Failure> f = [] {
        std::set<Failure> s = {
            {3, "bad CDF header"},
            {3, "bad CDF header version"},
            {3, "error reading CDF header"},
            {4, "error decompressing image"},
            {4, "error decompressing (statdecompressrow())"},
            {100, "findmodelparams(): evol value obsolete!!!"},
        };
        for (std::string_view m : headervalidation) s.insert({1, m});
        return s;
    }();
    return f;
}

// Adds to the validation messages the two failures that samples can cause and the one for an
// obsolete evol, which checkimage() provokes on purpose with evol 4.
const std::set<Failure>& compressfailures() {
    static const std::set<Failure> f = [] {
        std::set<Failure> s = validationfailures();
        s.insert({4, "error reading pixels from infile"});
        s.insert({4, "pixel value out of range in infile"});
        s.insert({100, "findmodelparams(): evol value obsolete!!!"});
        return s;
    }();
    return f;
}

const std::set<Failure>& parserfailures() {
    static const std::set<Failure> f = {
        {1, "no infile"},
        {1, "no outfile"},
        {1, "commandline syntax error"},
        {1, "-pred requires argument"},
        {1, "-pred arg out of range"},
        {1, "-pred in forbidden for decompression"},
        {1, "-evol requires argument"},
        {1, "-evol arg out of range"},
        {1, "-evol in forbidden for decompression"},
        {1, "-trigger requires argument"},
        {1, "-trigger arg out of range"},
        {1, "-trigger in forbidden for decompression"},
        {1, "-maxclen requires argument"},
        {1, "-maxclen arg out of range"},
        {1, "-maxclen in forbidden for decompression"},
        {1, "-wm in forbidden for decompression"},
        {1, "-wm requires argument (s)"},
        {1, "-wmistart arg out of range"},
        {1, "-wmimax arg out of range"},
        {1, "-wminext arg out of range"},
        {1, "-auto in forbidden for decompression"},
        {1, "-index in forbidden for decompression"},
        {1, "-threads requires argument"},
        {1, "-threads arg out of range"},
    };
    return f;
}

const std::set<Failure>& pgmheaderfailures() {
    static const std::set<Failure> f = {{3, "error reading PGMP5 header"}, {3, "error in PGMP5 header"}};
    return f;
}

// Code and whole message must match together; a known message under another code counts as
// unexpected.
bool expected(const std::set<Failure>& allowed, int code, std::string_view message) {
    return allowed.count({code, message}) != 0;
}

// A maxval of 0 stands for the largest value of the depth: 12 bits give 4095. For 5x3 at 8 bits
// the text is P5, 5 3 and 255 on three lines, 11 bytes in all.
std::string pgmheader(int width, int height, int bpp, int maxval) {
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval != 0 ? maxval : (1 << bpp) - 1) + "\n";
}

bool startswith(const std::vector<uint8_t>& bytes, const std::string& prefix) {
    // The size is compared first, because std::equal reads as many bytes as the prefix has.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

Settings compressing(const vorken::Params& codec) {
    Settings s;
    s.f_compress = 1;
    s.params = codec;
    return s;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse the call on one line with
// defined().
#define VORKEN_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORKEN_HEAP_HOOKS 1
#endif
#endif

// Signed: blocks allocated before the hooks were installed are freed too.
std::atomic<int64_t> heapinuse{0}, heappeak{0};

#ifdef VORKEN_HEAP_HOOKS
}  // namespace
// The unnamed namespace is closed around these declarations because names inside it have internal
// linkage, while these two must link to the sanitizer's runtime.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                        void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
namespace {

// Runs inside each allocation, so it must not allocate itself.
void onmalloc(const volatile void*, std::size_t size) {
    // fetch_add returns the value from before, hence the second addition to get the level this
    // block leads to.
    const int64_t now = heapinuse.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    int64_t peak = heappeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak with the value another thread stored, so the loop ends either
    // by raising the peak or by finding it already as high as now.
    while (now > peak && !heappeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// The hook receives just the pointer, so the size is asked from the sanitizer while the block is
// still known to it. Freeing null is legal and counts nothing.
void onfree(const volatile void* p) {
    if (p != nullptr) heapinuse.fetch_sub(int64_t(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

// The hooks go in during static initialization, so blocks allocated earlier were never added to
// heapinuse.
const bool hooked = __sanitizer_install_malloc_and_free_hooks(onmalloc, onfree) != 0;
#else
const bool hooked = false;
#endif

}  // namespace

// Starts a measurement by lowering the shared peak to the present level. Meters therefore cannot
// overlap: a second one resets the peak that the first would still read.
HeapMeter::HeapMeter() : base_(heapinuse.load(std::memory_order_relaxed)) {
    heappeak.store(base_, std::memory_order_relaxed);
}

bool HeapMeter::available() { return hooked; }

// The growth above the level at construction: a base of 1000 and a peak of 5000 give 4000. The
// comparison keeps a negative difference from becoming a huge unsigned number. Without hooks both
// counters stay 0, and so does the result; available() tells the two cases apart.
std::size_t HeapMeter::peak() const {
    const int64_t p = heappeak.load(std::memory_order_relaxed);
    return p > base_ ? static_cast<std::size_t>(p - base_) : 0;
}

// Packs the trailer's maxval into the upper 32 bits and its crc into the lower, with 0 for no
// trailer. For a depth of at least 1 a real trailer cannot yield 0, because its maxval must have
// exactly bpp bits.
uint64_t trailerof(std::span<const uint8_t> data, int bpp) {
    if (data.size() < vorken::CDFHEADERSIZE + vorken::TRAILERSIZE) return 0;
    const auto t = vorken::parsetrailer(data.data() + data.size() - vorken::TRAILERSIZE);
    // A maxval of 1000 has ten bits and so belongs to a depth of 10; at any other depth the bytes
    // are taken as part of the stream.
    if (!t || static_cast<int>(std::bit_width(static_cast<unsigned>(t->maxval))) != bpp) return 0;
    return uint64_t(t->maxval) << 32 | t->crc;
}

// Checks that e, the decoded image compressed again, is the beginning of data. Bytes of data
// beyond e are accepted. All bytes but the last must be identical; the last may end in padding.
std::string codesback(std::span<const uint8_t> data, std::span<const uint8_t> e) {
    if (e.size() > data.size()) return "the decoded image codes to more bytes than it came from";
    if (e.empty()) return "the decoded image codes to nothing";
    for (std::size_t i = 0; i + 1 < e.size(); ++i)
        if (e[i] != data[i]) return "the decoded image codes to other bits at byte " + std::to_string(i);
    const uint8_t last = data[e.size() - 1];
    bool prefix = false;
    // The stream may end after 1 to 8 bits of its last byte, with zeros behind. For 3 used bits
    // the mask is 0x1FE0, of which 0xE0 meets the byte: data's 0xB7 becomes 0xA0, so an e ending
    // in 0xA0 is accepted.
    for (int used = 1; used <= 8; ++used) prefix |= (last & (0xFF00 >> used)) == e.back();
    if (!prefix) return "the decoded image codes to other bits in its last byte";
    return "";
}

}  // namespace detail

using namespace detail;

namespace {

// The compressed header for the settings, as the writer makes it.
std::vector<uint8_t> cdfheader(const Settings& s) {
    std::vector<uint8_t> bytes;
    vorken::MemoryOutStream out(bytes);
    vorken::writecdfheader(out, s.geometry, s.params);
    return bytes;
}

std::string checkstream(std::span<const uint8_t> data) {
    Settings d;
    d.f_compress = 0;
    const Outcome bytes = run(d, data);
    if (!bytes.ok && !expected(decodefailures(), bytes))
        return "decompression failed with an unexpected " + describe(bytes);
    if (data.size() < vorken::CDFHEADERSIZE && (bytes.ok || bytes.code != vorken::EXIT_HEADER))
        return "a file shorter than the header gave " + describe(bytes);
    if (!bytes.ok && bytes.code == vorken::EXIT_HEADER) return "";
    if (std::string problem = othercopy(d, data, bytes); !problem.empty()) return problem;
    // A second thread restores and writes the rows: the same bytes, and a
    // damaged stream fails after the same rows.
    if (std::string problem = onthreads(d, 2, data, bytes); !problem.empty()) return problem;

    // The header was read: the two row paths must agree on every outcome.
    const Settings& s = bytes.settings;
    if (s.geometry.bpp >= 1 && s.geometry.bpp <= 8) {
        Settings g = d;
        g.generic8bpp = 1;
        const Outcome generic = run(g, data);
        if (!sameoutcome(bytes, generic))
            return "byte rows gave " + describe(bytes) + " (" + std::to_string(bytes.output.size()) +
                   " bytes), 16-bit rows " + describe(generic) + " (" +
                   std::to_string(generic.output.size()) + " bytes)";
    }
    if (!bytes.ok) return "";

    const uint64_t count = uint64_t(s.geometry.width) * uint64_t(s.geometry.height);
    // A band index at the end is set apart first (valid or not, it has the
    // form of one); a valid check trailer at the end of what is left gives
    // the maxval; neither is stream.
    const std::span<const uint8_t> file =
        data.first(data.size() - static_cast<std::size_t>(vorken::indexat(data.subspan(vorken::CDFHEADERSIZE))));
    const bool validindex =
        file.size() == data.size() ||
        vorken::parseindex(data.subspan(file.size()), s.geometry.height, s.geometry.bpp,
                           vorken::modelbuckets(s.geometry.bpp, s.params.evol))
            .has_value();
    const uint64_t trailer = trailerof(file, s.geometry.bpp);
    const std::string header = pgmheader(s.geometry.width, s.geometry.height, s.geometry.bpp, static_cast<int>(trailer >> 32));
    const uint64_t size = header.size() + count * (s.geometry.bpp > 8 ? 2 : 1);
    if (bytes.output.size() != size || !startswith(bytes.output, header))
        return "decoded " + std::to_string(bytes.output.size()) + " bytes for a " +
               std::to_string(s.geometry.width) + "x" + std::to_string(s.geometry.height) + "x" + std::to_string(s.geometry.bpp) +
               " image";
    // No codeword is shorter than one bit, and a run that needs bits past the
    // end of its input fails.
    if (count > 8 * uint64_t(file.size() - vorken::CDFHEADERSIZE - (trailer != 0 ? vorken::TRAILERSIZE : 0)))
        return "decoded " + std::to_string(count) + " samples from " + std::to_string(data.size()) +
               " bytes";
    if (count == 0) return "";

    const Outcome again = run(compressing(s.params), bytes.output);
    if (!again.ok) return "the decoded image does not compress: " + describe(again);
    if (std::string problem = codesback(data, again.output); !problem.empty()) return problem;

    // What may follow the stream, which ends where the image codes to: a
    // test takes nothing or one valid trailer, then a valid band index or
    // none; -check requires the trailer, and a valid index if any.
    Settings t = d;
    t.testonly = 1;
    const bool exact = (trailer != 0 || again.output.size() == file.size()) && validindex;
    if (const Outcome tested = run(t, data); tested.ok != exact)
        return "a test gave " + describe(tested) + " with " + std::to_string(data.size() - again.output.size()) +
               " bytes after the stream" + (trailer != 0 ? " and a trailer" : "") +
               (file.size() != data.size() ? validindex ? " and an index" : " and an invalid index" : "");
    Settings c = d;
    c.check = 1;
    const Outcome checked = run(c, data);
    if (checked.ok != (trailer != 0 && validindex) || (checked.ok && checked.output != bytes.output))
        return "-check gave " + describe(checked) + (trailer != 0 ? " with" : " without") + " a trailer";
    return "";
}

}  // namespace

std::string checkdecompress(std::span<const uint8_t> data) {
    std::string problem = checkstream(data);
    if (!problem.empty()) return problem;
    // Input that ends in what has the form of a band index is tried with
    // the index's CRC made right, so that the fuzzer forges entries: on
    // threads they must be set aside, whatever they hold (checkstream
    // compares the threads' output with one thread's).
    if (const auto L = vorken::indexlength(data); L && data.size() >= vorken::CDFHEADERSIZE + *L) {
        std::vector<uint8_t> sealed(data.begin(), data.end());
        const std::size_t at = sealed.size() - static_cast<std::size_t>(*L);
        const uint32_t crc = vorken::crc32c(0, sealed.data() + at, static_cast<std::size_t>(*L) - 8);
        for (int i = 0; i < 4; ++i) sealed[sealed.size() - 8 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        if (sealed != std::vector<uint8_t>(data.begin(), data.end())) {
            problem = checkstream(sealed);
            if (!problem.empty()) return "with the band index sealed: " + problem;
        }
    }
    if (data.size() <= vorken::CDFHEADERSIZE || (data.back() & 0x80) == 0) return problem;

    // The decoder refills its input window, and its reader comes near the
    // window's end, only after a first read of S >= 16384 bytes has come
    // back full. Inputs that long mutate slowly, so a short input whose last
    // byte has its top bit set also stands for a long one: its stream
    // repeated to about S bytes, to the byte within 32 of S or in steps of
    // 160 above, as the low bits of that byte choose.
    const std::size_t width = std::size_t{data[4]} * 256 + data[5];
    const std::size_t S = vorken::decodewindow(static_cast<uint32_t>(width));
    const int choice = data.back() & 0x7F;
    const std::size_t size = static_cast<std::size_t>(
        vorken::CDFHEADERSIZE + static_cast<int64_t>(S) + (choice < 64 ? choice - 32 : (choice - 64) * 160));
    std::vector<uint8_t> longer(data.begin(), data.end());
    const std::size_t stream = data.size() - vorken::CDFHEADERSIZE;
    while (longer.size() < size) longer.push_back(data[vorken::CDFHEADERSIZE + (longer.size() - vorken::CDFHEADERSIZE) % stream]);
    problem = checkstream(longer);
    return problem.empty() ? "" : "repeated to " + std::to_string(size) + " bytes: " + problem;
}

namespace {

// Declared ahead because grow() and checkimage() call each other. grow() passes false for maygrow,
// which ends the recursion after one level.
std::string checkimage(std::span<const uint8_t> data, bool maygrow);

// -auto on the PGM file `data`, whose header `h` was read and whose samples
// and trailing bytes are `rest`, with the parameters `c`: the run ends
// exactly as the same run naming the choice does (the rows held back for
// the choice are handed on whole), the choice is the default, one of the
// coded structures or, when there was nothing to choose from, the
// parameters given; and the library's chooseparams() makes the same choice
// from the samples in a buffer.
std::string checkauto(const Settings& h, const Settings& c, std::span<const uint8_t> data,
                      const std::vector<uint8_t>& rest) {
    Settings t = c;
    t.autoparams = 1;
    const Outcome chosen = run(t, data);
    Settings named = c;
    named.params.pred = chosen.settings.params.pred;
    named.params.evol = chosen.settings.params.evol;
    const Outcome plain = run(named, data);
    if (!sameoutcome(chosen, plain))
        return "gave " + describe(chosen) + " (" + std::to_string(chosen.output.size()) + " bytes), pred " +
               std::to_string(named.params.pred) + " evol " + std::to_string(named.params.evol) + " named " + describe(plain) +
               " (" + std::to_string(plain.output.size()) + " bytes)";
    const bool unchanged = named.params.pred == c.params.pred && named.params.evol == c.params.evol;
    const bool coded = named.params.pred >= vorken::MINpred && named.params.pred <= vorken::MAXpred &&
                       (named.params.evol == 1 || named.params.evol == 3 || named.params.evol == 5);
    if (!unchanged && !coded)
        return "chose pred " + std::to_string(named.params.pred) + " evol " + std::to_string(named.params.evol);

    // The choice is made when the parameters hold and the input has the
    // rows it samples.
    Settings full = c;
    full.geometry = h.geometry;
    try {
        vorken::checkparams(full);
    } catch (const vorken::Error&) {
        return unchanged ? "" : "a choice was made for parameters that do not hold";
    }
    const uint32_t bps = h.geometry.bpp > 8 ? 2 : 1;
    const std::size_t rowbytes = std::size_t(h.geometry.width) * bps;
    const vorken::SamplePlan plan = vorken::sampleplan(h.geometry.width, h.geometry.height, h.geometry.bpp);
    if (rest.size() < std::size_t(plan.prefixrows) * rowbytes) return unchanged ? "" : "a choice from missing rows";
    // Rows beyond the input are not sampled; zeros stand for them.
    const std::size_t count = std::size_t(h.geometry.width) * std::size_t(h.geometry.height);
    const vorken::Geometry g = h.geometry;
    vorken::Params p;
    try {
        if (bps == 1) {
            std::vector<uint8_t> samples(count);
            std::copy_n(rest.begin(), std::min(count, rest.size()), samples.begin());
            p = vorken::chooseparams(std::span<const uint8_t>(samples), g, c.params);
        } else {
            std::vector<uint16_t> samples(count);
            for (std::size_t i = 0; i < count && 2 * i + 1 < rest.size(); ++i)
                samples[i] = static_cast<uint16_t>(rest[2 * i] << 8 | rest[2 * i + 1]);
            p = vorken::chooseparams(std::span<const uint16_t>(samples), g, c.params);
        }
    } catch (const vorken::Error& e) {
        return std::string("chooseparams() failed: ") + e.message();
    }
    if (p.pred != named.params.pred || p.evol != named.params.evol)
        return "the file chose pred " + std::to_string(named.params.pred) + " evol " + std::to_string(named.params.evol) +
               ", chooseparams() pred " + std::to_string(p.pred) + " evol " + std::to_string(p.evol);
    return "";
}

// The decoder refills its input window only once the compressed stream is
// longer than the window (16384 bytes for rows of up to 254 samples), and
// inputs that large mutate slowly. So a parameter byte of 0xF0 or more
// stands for a larger image: the rows repeated, with noise of as many low
// bits as the next byte's top bits say, to as many rows as it takes for a
// stream of 16 to 30 kilobytes, as its low bits choose.
std::string grow(const Settings& h, std::span<const uint8_t> samples, std::span<const uint8_t> params,
                 uint8_t choice) {
    const int bps = h.geometry.bpp > 8 ? 2 : 1;
    const int noisebits = std::min(choice >> 4, h.geometry.bpp);
    const uint64_t bits = (16384 + 2048 * uint64_t(choice & 7)) * 8;
    const uint64_t count = bits / uint64_t(noisebits + 1) + 1;
    const uint64_t rows = std::min<uint64_t>((count + h.geometry.width - 1) / h.geometry.width, vorken::MAXdimension);
    if (uint64_t(h.geometry.width) * rows > (1u << 21)) return "";  // rows of many thousand samples refill anyway
    const std::string header = pgmheader(h.geometry.width, static_cast<int>(rows), h.geometry.bpp);
    std::vector<uint8_t> pgm(header.begin(), header.end());
    const std::size_t n = samples.size() / bps;
    const uint32_t mask = (1u << h.geometry.bpp) - 1, noise = (1u << noisebits) - 1;
    uint32_t state = 2463534242u;
    for (uint64_t i = 0; i < uint64_t(h.geometry.width) * rows; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const std::size_t j = i % n;
        const uint32_t v = bps == 1 ? samples[j] : (uint32_t{samples[2 * j]} << 8) | samples[2 * j + 1];
        const uint32_t w = ((v ^ (state & noise)) & mask);
        if (bps == 2) pgm.push_back(static_cast<uint8_t>(w >> 8));
        pgm.push_back(static_cast<uint8_t>(w));
    }
    pgm.insert(pgm.end(), params.begin(), params.end());
    const std::string problem = checkimage(pgm, false);
    return problem.empty() ? "" : "grown to " + std::to_string(rows) + " rows: " + problem;
}

std::string checkimage(std::span<const uint8_t> data, bool maygrow) {
    Settings h;
    h.f_compress = 1;
    vorken::MemoryInStream in(data);
    try {
        vorken::readpgmheader(in, h.geometry);
    } catch (const vorken::Error& e) {
        if (expected(pgmheaderfailures(), e.code(), e.message())) return "";
        return "the header reader failed with " + std::to_string(e.code()) + " \"" + e.message() + "\"";
    }
    if (h.geometry.width <= 0 || h.geometry.height <= 0 || h.geometry.bpp < 1 || h.geometry.bpp > 16)
        return "the header reader accepted " + std::to_string(h.geometry.width) + "x" + std::to_string(h.geometry.height) +
               "x" + std::to_string(h.geometry.bpp);
    std::vector<uint8_t> rest(data.size());
    rest.resize(in.read(rest.data(), rest.size()));

    const uint32_t bps = h.geometry.bpp > 8 ? 2 : 1;
    const uint64_t rowbytes = uint64_t(h.geometry.width) * bps;
    const uint64_t need = rowbytes * uint64_t(h.geometry.height);
    const uint32_t mask = (1u << h.geometry.bpp) - 1;

    // Compression ignores what follows the last sample: those bytes choose
    // the parameters, so that the fuzzer can steer them.
    Settings c;
    c.f_compress = 1;
    if (rest.size() > need) {
        const std::span<const uint8_t> t(rest.data() + need, rest.size() - need);
        auto at = [&](std::size_t i) { return i < t.size() ? t[i] : -1; };
        if (at(0) >= 0) c.params.pred = at(0) % 10 - 1;
        if (at(1) >= 0) c.params.evol = at(1) % 16 == 15 ? 4 : 1 + 2 * (at(1) % 3);
        if (at(2) >= 0) c.params.trigger = at(2) <= 200 ? at(2) * 10 : 0;
        if (at(3) >= 0) c.params.maxclen = h.geometry.bpp + 1 + at(3) % (31 - h.geometry.bpp);
        if (at(4) >= 0) c.params.wmistart = at(4) % 16;
        if (at(5) >= 0) c.params.wmimax = c.params.wmistart + at(5) % (16 - c.params.wmistart);
        if (at(6) >= 0) c.params.wminext = 1 << (at(6) % 27);
        if (at(7) >= 0) c.decoronly = at(7) & 1;
    }
    // The same byte asks for -auto, for a band index and for a run on
    // several threads.
    const uint8_t runmode = rest.size() > need + 7 ? rest[need + 7] : 0;
    const bool autoparams = runmode & 2;
    c.index = (runmode & 1) != 0 && !c.decoronly;
    const int threads = std::array{1, 2, 3, 7}[(runmode >> 2) & 3];

    const Outcome a = run(c, data);
    if (!a.ok && !expected(compressfailures(), a))
        return "compression failed with an unexpected " + describe(a);
    if (std::string problem = othercopy(c, data, a); !problem.empty()) return problem;
    if (std::string problem = onthreads(c, threads, data, a); !problem.empty()) return "compressing: " + problem;
    if (autoparams) {
        if (std::string problem = checkauto(h, c, data, rest); !problem.empty()) return "-auto: " + problem;
    }

    // The first failure the samples call for: a row with a sample beyond the
    // depth, or a row that is cut short.
    const uint64_t available = need <= rest.size() ? need : rest.size() / rowbytes * rowbytes;
    uint64_t firstbad = need;
    for (uint64_t i = 0; i < available && firstbad == need; i += bps) {
        const uint32_t v = bps == 1 ? rest[i] : (uint32_t{rest[i]} << 8) | rest[i + 1];
        if (v > mask) firstbad = i;
    }
    if (a.ok || a.code == vorken::EXIT_CODING) {
        const char* want = firstbad < need                ? "pixel value out of range in infile"
                           : rest.size() < need           ? "error reading pixels from infile"
                                                           : nullptr;
        if (a.ok ? want != nullptr : (want == nullptr || a.message != want))
            return "compression gave " + describe(a) + " for " + std::to_string(rest.size()) +
                   " sample bytes of " + std::to_string(need);
    }

    if (h.geometry.bpp <= 8) {
        Settings g = c;
        g.generic8bpp = 1;
        const Outcome b = run(g, data);
        if (c.decoronly && a.ok && b.ok) {
            // Symbols of one byte against symbols of two, in host order.
            bool same = b.output.size() == 2 * a.output.size() - vorken::CDFHEADERSIZE;
            for (std::size_t i = vorken::CDFHEADERSIZE; same && i < a.output.size(); ++i) {
                const std::size_t j = 2 * i - vorken::CDFHEADERSIZE;
                uint16_t v;
                std::memcpy(&v, b.output.data() + j, 2);
                same = v == a.output[i];
            }
            if (!same) return "the two row paths decorrelate differently";
        } else if (c.decoronly ? (a.ok != b.ok || a.message != b.message) : !sameoutcome(a, b)) {
            return "byte rows gave " + describe(a) + ", 16-bit rows " + describe(b);
        }
    }
    if (!a.ok) return "";

    if (c.decoronly) {
        const uint64_t size = vorken::CDFHEADERSIZE + need / bps * (h.geometry.bpp > 8 ? 2 : 1);
        return a.output.size() == size ? "" : "decorrelation wrote " + std::to_string(a.output.size()) + " bytes";
    }
    if (a.output.size() < vorken::CDFHEADERSIZE + (need / bps + 7) / 8)
        return "compressed to fewer bits than samples";
    if (c.index) {
        // The file without the index is the file written without it.
        Settings plain = c;
        plain.index = 0;
        const Outcome p = run(plain, data);
        if (!p.ok || p.output.size() > a.output.size() || !std::equal(p.output.begin(), p.output.end(), a.output.begin()))
            return "the indexed file does not begin with the plain one";
    }
    Settings d;
    d.f_compress = 0;
    const Outcome back = run(d, a.output);
    if (!back.ok) return "the compressed file does not decompress: " + describe(back);
    if (std::string problem = othercopy(d, a.output, back); !problem.empty()) return problem;
    if (std::string problem = onthreads(d, threads, a.output, back); !problem.empty())
        return "decompressing: " + problem;
    const std::string header = pgmheader(h.geometry.width, h.geometry.height, h.geometry.bpp);
    if (back.output.size() != header.size() + need || !startswith(back.output, header) ||
        !std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(need),
                    back.output.begin() + static_cast<std::ptrdiff_t>(header.size())))
        return "the samples do not come back";

    if (maygrow && rest.size() > need + 9 && rest[need + 8] >= 0xF0)
        return grow(h, std::span(rest).first(need), std::span(rest).subspan(need, 8), rest[need + 9]);
    return "";
}

}  // namespace

std::string checkpgm(std::span<const uint8_t> data) { return checkimage(data, true); }

std::string checkcmdline(std::span<const uint8_t> data) {
    std::vector<std::string> args;
    std::string piece;
    for (uint8_t b : data) {
        if (b != 0) {
            piece.push_back(static_cast<char>(b));
        } else {
            args.push_back(piece);
            piece.clear();
        }
        if (args.size() > 64) break;
    }
    if (!piece.empty()) args.push_back(piece);
    std::string program = "vorken";
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const bool usage = args.empty() || (args[0] != "c" && args[0] != "d" && args[0] != "t");
    const bool test = !usage && args[0] == "t";  // names no outfile
    Settings s;
    try {
        vorken::parsecmdline(argv.data(), s);
    } catch (const vorken::Error& e) {
        if (e.code() == vorken::EXIT_USAGE)
            return usage && std::string_view(e.message()) == vorken::usagetext ? "" : "unexpected usage text";
        if (usage || parserfailures().count({e.code(), e.message()}) == 0)
            return "the parser failed with " + std::to_string(e.code()) + " \"" + e.message() + "\"";
        return "";
    }
    if (usage) return "the parser accepted a command line without a mode";
    if (s.f_compress != (args[0] == "c") || s.testonly != test || s.infilename != args[1] ||
        s.outfilename != (test ? "" : args[2]))
        return "the parser took the wrong mode or file names";
    const vorken::Params& p = s.params;
    if (p.pred < vorken::MINpred || p.pred > vorken::MAXpred || p.evol < 0 || p.evol > 5 || p.trigger < 0 ||
        p.trigger > 2000 || p.maxclen < 0 || p.maxclen > 31 || p.wmistart < 0 || p.wmistart > p.wmimax ||
        p.wmimax > 15 || p.wminext < 1 || p.wminext > 100000000 || s.threads < 0 || (s.autoparams && !s.f_compress))
        return "the parser accepted a value out of its range";
    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink) vorken::echoparams(s, sink);

    // The parameters at work on a small image of each kind of depth.
    static const std::set<Failure> validation = validationfailures();
    for (int bpp : {1, 8, 12, 16}) {
        std::vector<uint16_t> samples;
        for (uint32_t i = 0; i < 15; ++i) samples.push_back(static_cast<uint16_t>((i * 37 + 11) & ((1u << bpp) - 1)));
        std::string text = pgmheader(5, 3, bpp);
        std::vector<uint8_t> pgm(text.begin(), text.end());
        for (uint16_t v : samples) {
            if (bpp > 8) pgm.push_back(static_cast<uint8_t>(v >> 8));
            pgm.push_back(static_cast<uint8_t>(v));
        }

        if (!s.f_compress) {
            // Decompression takes its codec parameters from the file, and
            // with -check requires the trailer, which the file then has.
            Settings c;
            c.f_compress = 1;
            c.check = s.check;
            const Outcome cdf = run(c, pgm);
            if (!cdf.ok) return "the default parameters fail: " + describe(cdf);
            const Outcome o = run(s, cdf.output);
            if (s.threads != 1) {
                Settings one = s;
                one.threads = 1;
                if (std::string problem = samebytes(o, run(one, cdf.output), s.threads); !problem.empty())
                    return "decompressing: " + problem;
            }
            if (s.decoronly) {
                if (o.ok || o.message != "-decoronly not allowed for decompression")
                    return "decompression with -decoronly gave " + describe(o);
                continue;
            }
            const std::size_t skip = s.noheader ? text.size() : 0;
            if (s.testonly ? !o.ok || !o.output.empty()
                           : !o.ok || !std::equal(pgm.begin() + static_cast<std::ptrdiff_t>(skip), pgm.end(),
                                                  o.output.begin(), o.output.end()))
                return "decompression with the options given gave " + describe(o);
            continue;
        }

        const Outcome o = run(s, pgm);
        // However many threads it is given, a run writes what one thread does.
        if (s.threads != 1) {
            Settings one = s;
            one.threads = 1;
            if (std::string problem = samebytes(o, run(one, pgm), s.threads); !problem.empty())
                return "compressing: " + problem;
        }
        if (!o.ok) {
            const bool obsolete = o.code == vorken::EXIT_INTERNAL && !s.decoronly &&
                                  (s.params.evol == 0 || s.params.evol == 2 || s.params.evol == 4);
            if (obsolete || expected(validation, o)) continue;
            return "compression with the parameters given failed with " + describe(o);
        }
        if (s.decoronly) continue;
        std::vector<uint8_t> cdf = o.output;
        if (s.noheader) {
            // The header that was left out: the geometry, and the parameters
            // as the run took them (-auto chooses pred and evol).
            cdf = cdfheader(o.settings);
            cdf.insert(cdf.end(), o.output.begin(), o.output.end());
        }
        Settings d;
        d.f_compress = 0;
        const Outcome back = run(d, cdf);
        if (!back.ok || back.output != pgm) return "the parameters given do not round-trip: " + describe(back);
    }
    return "";
}

}  // namespace vorkenfuzz
