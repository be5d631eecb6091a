/* The C interface, compiled as C11: every function, against what the
 * program writes for the shipped samples, the header layout of the file
 * format, the documented defaults and the program's messages.
 *
 *   test_capi VORKEN_BINARY SAMPLES_DIR SCRATCH_DIR
 */
#include <vorken/vorken.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if !defined(__STDC_NO_THREADS__)
#include <threads.h>
#endif

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

/* Only CHECK changes these. They are plain ints because CHECK runs on the main thread of the
   parent process alone: failinthread hands back a result through a pointer, and the forked child
   in testoutofmemory reports by pipe and exit status, since counts made in a child would be lost. */
static int passed, failed;

/* The do/while wrapper makes the macro one statement, so it can stand in an if without braces. The
   condition is evaluated once, the message arguments only on failure. A failed check does not
   leave the function, so the code after it still runs. */
#define CHECK(cond, ...)                                          \
    do {                                                          \
        if (cond) {                                               \
            ++passed;                                             \
        } else {                                                  \
            ++failed;                                             \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                         \
            fputc('\n', stderr);                                  \
        }                                                         \
    } while (0)

/* A call's result and message, both as expected. */
static void expectfailure(int code, int want, const char* message, const char* what) {
    /* The call under test is the argument, so it has already run when vorken_errormessage() is
       read here. The message must match to the letter, including the spellings the program itself
       uses. */
    CHECK(code == want, "%s: code %d, not %d", what, code, want);
    CHECK(strcmp(vorken_errormessage(), message) == 0, "%s: message '%s', not '%s'", what, vorken_errormessage(),
          message);
}

static void expectsuccess(int code, const char* what) {
    CHECK(code == 0, "%s: code %d (%s)", what, code, vorken_errormessage());
    /* A success has to clear the message as well as return 0: text left by an earlier failed call
       on this thread fails this check. */
    CHECK(vorken_errormessage()[0] == '\0', "%s: message '%s' after a success", what, vorken_errormessage());
}

/* A NULL data means the file could not be had; an empty file gives a non-NULL data with size 0.
   The receiver frees data. */
typedef struct bytes {
    unsigned char* data;
    size_t size;
} bytes;

static bytes readfile(const char* path) {
    bytes b = {NULL, 0};
    FILE* f = fopen(path, "rb");
    if (f == NULL) return b;
    /* The buffer starts at 65536 bytes and doubles as soon as it is full, so cap - b.size is never
       0 at fread. A request for 0 bytes would return 0 and look like the end of the file. A failed
       allocation leaves data NULL, which ends the loop and tells the caller. */
    size_t cap = 1 << 16;
    b.data = malloc(cap);
    for (size_t n; b.data != NULL && (n = fread(b.data + b.size, 1, cap - b.size, f)) > 0;) {
        b.size += n;
        if (b.size == cap) b.data = realloc(b.data, cap *= 2);
    }
    fclose(f);
    return b;
}

/* A binary PGM of the shipped kind: "P5", width, height, maxval, one blank,
 * then rows of 1 or 2 (most significant first) bytes a sample. */
typedef struct image {
    int width, height, maxval, bpp;
    /* Filled for deeper images too, but then with the low byte of each sample only, so callers
       look at bpp before they use it. */
    uint8_t* s8;   /* depth up to 8 */
    uint16_t* s16; /* every depth */
} image;

/* Returns 1 with s8 and s16 allocated for the caller to free, or 0 when the file cannot be read or
   its header does not parse. A header with a comment line does not parse. */
static int readpgm(const char* path, image* im) {
    bytes b = readfile(path);
    if (b.data == NULL) return 0;
    int consumed = 0;
    /* %n stores how many characters were read and is not counted in the result, hence 3 and not 4.
       Exactly one blank is then skipped: a first sample may itself have the value of a blank, so
       skipping all white space could eat pixels. */
    if (sscanf((const char*)b.data, "P5 %d %d %d%n", &im->width, &im->height, &im->maxval, &consumed) != 3) return 0;
    const unsigned char* p = b.data + consumed + 1;
    const size_t n = (size_t)im->width * (size_t)im->height;
    /* The smallest depth whose largest value reaches maxval: 255 gives 8, 200 also gives 8 because
       127 is too small, and 4095 gives 12. */
    im->bpp = 1;
    while ((1 << im->bpp) - 1 < im->maxval) ++im->bpp;
    im->s8 = malloc(n);
    im->s16 = malloc(2 * n);
    for (size_t i = 0; i < n; ++i) {
        /* Two-byte samples have the high byte first: 0x0F 0xA0 gives 15 * 256 + 160 = 4000. */
        const unsigned v = im->maxval > 255 ? (unsigned)p[2 * i] << 8 | p[2 * i + 1] : p[i];
        im->s16[i] = (uint16_t)v;
        im->s8[i] = (uint8_t)v;
    }
    free(b.data);
    return 1;
}

/* Set once from the command line in main, before the first test runs. */
static const char *binary, *samples, *scratch;

/* What `vorken c SAMPLE OUT SWITCHES` writes. */
static bytes programoutput(const char* sample, const char* switches) {
    /* Each call overwrites the same scratch file, so the result is read into memory before
       returning and two results can be held at once. A program that exits with a status other than
       0 gives a NULL data. */
    char command[4096], out[2048];
    snprintf(out, sizeof out, "%s/capi-program.cdf", scratch);
    /* The paths are quoted so that they may hold spaces. The switches are not, so that the shell
       splits "-pred 4 -evol 5" into separate arguments. */
    snprintf(command, sizeof command, "\"%s\" c \"%s/%s\" \"%s\" %s", binary, samples, sample, out, switches);
    bytes b = {NULL, 0};
    if (system(command) != 0) return b;
    return readfile(out);
}

/* Lengths are compared first, so memcmp never reads past the shorter of the two. A missing
   reference file counts as different. */
static int samebytes(const uint8_t* a, size_t an, bytes b) {
    return b.data != NULL && an == b.size && memcmp(a, b.data, an) == 0;
}

/* The header fields at their places in the file format. */
static void expectheader(const vorken_info* info, const uint8_t* cdf, const char* what) {
    /* Width and height are two bytes each, high byte first: 1 and 0 stand for 256. */
    CHECK(info->geometry.width == cdf[4] * 256 + cdf[5] && info->geometry.height == cdf[6] * 256 + cdf[7] &&
              info->geometry.bpp == cdf[8],
          "%s: geometry %dx%dx%d", what, info->geometry.width, info->geometry.height, info->geometry.bpp);
    /* Three fields are not stored as plain values. pred is a signed byte, so 0xFF is -1; trigger
       is stored in tens, so 30 is 300; wminext is stored as a power of two, so 11 is 2048. */
    CHECK(info->params.pred == (signed char)cdf[9] && info->params.evol == cdf[10] &&
              info->params.trigger == cdf[11] * 10 && info->params.maxclen == cdf[12] &&
              info->params.wmistart == cdf[13] && info->params.wmimax == cdf[14] &&
              info->params.wminext == 1 << cdf[15],
          "%s: params", what);
}

static void testversionanddefaults(void) {
    char want[32];
    snprintf(want, sizeof want, "%d.%d.%d", VORKEN_VERSION_MAJOR, VORKEN_VERSION_MINOR, VORKEN_VERSION_PATCH);
    /* Three sources have to agree: the version the library reports, the three numeric macros and
       the string macro. */
    CHECK(strcmp(vorken_version(), want) == 0 && strcmp(want, VORKEN_VERSION_STRING) == 0, "version %s",
          vorken_version());

    vorken_params p;
    /* The fill makes a field that vorken_defaultparams leaves unset visible, since 0x55 in each
       byte equals none of the defaults. On zeroed memory a skipped trigger or wmistart would pass
       unnoticed. */
    memset(&p, 0x55, sizeof p);
    vorken_defaultparams(&p);
    CHECK(p.pred == 8 && p.evol == 3 && p.trigger == 0 && p.maxclen == 26 && p.wmistart == 0 && p.wmimax == 6 &&
              p.wminext == 2048,
          "default params");
    vorken_options o;
    memset(&o, 0x55, sizeof o);
    vorken_defaultoptions(&o);
    CHECK(o.maxpixels == 0 && o.check == 0 && o.requirecheck == 0 && o.threads == 1, "default options");
    /* NULL has to be accepted. There is nothing to compare; the test is that both calls return. */
    vorken_defaultparams(NULL);
    vorken_defaultoptions(NULL);
}

/* One sample and one set of switches: the file the program writes, from
 * the caller's buffer; then back, whole and into a region of a larger
 * buffer; the bound; the header read. */
typedef struct compresscase {
    const char* sample;
    const char* switches;
    vorken_params params; /* the switches' values */
    /* threads goes to the library only. One case sets 3 with no -threads switch and still has to
       give the program's bytes, so the thread count must not change the file. */
    int check, autoparams, threads;
} compresscase;

/* The program's file is the reference throughout: the library's output is compared with it byte
   for byte, and decoding starts from it rather than from the library's own output, so an error
   made alike in both directions cannot cancel out. */
static void testcompresscase(const compresscase* c) {
    image im;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", samples, c->sample);
    if (!readpgm(path, &im)) {
        CHECK(0, "cannot read %s", path);
        return;
    }
    const bytes want = programoutput(c->sample, c->switches);
    CHECK(want.data != NULL, "%s %s: the program failed", c->sample, c->switches);
    const vorken_geometry g = {im.width, im.height, im.bpp};
    const size_t n = (size_t)im.width * (size_t)im.height;
    vorken_params p = c->params;
    vorken_options o;
    vorken_defaultoptions(&o);
    o.check = c->check;
    o.threads = c->threads;

    if (c->autoparams) {
        vorken_params base = p;
        /* The 0 after the sample count is the stride and means rows that follow each other without
           a gap, here and in the calls below. */
        expectsuccess(vorken_chooseparams16(im.s16, n, 0, &g, &base), "chooseparams16");
        /* From here on the chosen values are used, so the bound and the compressions below run
           with what -auto picked in the program. */
        p = base;
        CHECK(p.maxclen == c->params.maxclen && p.wminext == c->params.wminext, "chooseparams keeps the rest");
        /* Bytes 9 and 10 of the program's header hold the pred and evol it chose, so the two
           choices are compared without reading its messages. */
        CHECK(p.pred == (signed char)want.data[9] && p.evol == want.data[10], "%s: chose pred %d evol %d",
              c->sample, p.pred, p.evol);
        if (im.bpp <= 8) {
            /* Starts from the case's own values and not from p, which already holds the 16-bit
               choice: otherwise a call that changed nothing would seem to agree. */
            vorken_params base8 = c->params;
            expectsuccess(vorken_chooseparams8(im.s8, n, 0, &g, &base8), "chooseparams8");
            CHECK(base8.pred == p.pred && base8.evol == p.evol, "chooseparams8 and 16 agree");
        }
    }

    const size_t bound = vorken_compressbound(&g, &p, &o);
    /* A 16-byte header, maxclen bits for each sample rounded up to whole bytes, and 16 bytes of
       trailer if asked for. For 256 x 256 samples at maxclen 26: 65536 * 26 / 8 = 212992, so
       213008 without a trailer. */
    const size_t formula = 16 + (n * (size_t)p.maxclen + 7) / 8 + (c->check ? 16 : 0);
    CHECK(bound == formula, "%s: bound %zu, not %zu", c->sample, bound, formula);
    uint8_t* out = malloc(bound);
    size_t size = 0;
    expectsuccess(vorken_compress16(im.s16, n, 0, &g, &p, &o, out, bound, &size), "compress16");
    CHECK(samebytes(out, size, want), "%s %s: compress16 differs from the program", c->sample, c->switches);
    if (im.bpp <= 8) {
        /* Clears what compress16 wrote: both calls should give the same bytes, so leftovers would
           hide a compress8 that wrote nothing. */
        memset(out, 0, bound);
        size = 0;
        expectsuccess(vorken_compress8(im.s8, n, 0, &g, &p, &o, out, bound, &size), "compress8");
        CHECK(samebytes(out, size, want), "%s %s: compress8 differs from the program", c->sample, c->switches);
    }

    /* From a region of a larger buffer: rows stride samples apart. */
    const ptrdiff_t stride = im.width + 7;
    uint16_t* wide = calloc((size_t)stride * (size_t)im.height, sizeof *wide);
    for (int y = 0; y < im.height; ++y)
        memcpy(wide + (size_t)y * (size_t)stride, im.s16 + (size_t)y * (size_t)im.width, 2 * (size_t)im.width);
    size = 0;
    /* The count stops at the last sample of the last row, as no gap has to follow it. For 256 x
       256 the stride is 263 and the count 263 * 255 + 256 = 67321, not 263 * 256 = 67328. */
    expectsuccess(vorken_compress16(wide, (size_t)stride * (size_t)(im.height - 1) + (size_t)im.width, stride, &g,
                                    &p, &o, out, bound, &size),
                  "compress16 with a stride");
    CHECK(samebytes(out, size, want), "%s: compress16 with a stride differs", c->sample);

    /* The program's file restored, whole and into a region. */
    vorken_info info;
    memset(&info, 0, sizeof info);
    uint16_t* back = malloc(2 * n);
    expectsuccess(vorken_decompress16(want.data, want.size, back, n, 0, NULL, &info), "decompress16");
    CHECK(memcmp(back, im.s16, 2 * n) == 0, "%s: decompress16 differs from the samples", c->sample);
    expectheader(&info, want.data, "decompress16");
    CHECK(info.checked == c->check && info.maxval == im.maxval, "decompress16: checked %d, maxval %d", info.checked,
          info.maxval);
    if (im.bpp <= 8) {
        uint8_t* back8 = malloc(n);
        expectsuccess(vorken_decompress8(want.data, want.size, back8, n, 0, NULL, NULL), "decompress8");
        CHECK(memcmp(back8, im.s8, n) == 0, "%s: decompress8 differs from the samples", c->sample);
        free(back8);
    }
    /* The buffer still holds the image from the compression above, so without this fill a decoder
       that wrote nothing would pass. The same value then marks the gaps. */
    for (size_t i = 0; i < (size_t)stride * (size_t)im.height; ++i) wide[i] = 0xA5A5;
    expectsuccess(vorken_decompress16(want.data, want.size, wide, (size_t)stride * (size_t)im.height, stride, &o,
                                      NULL),
                  "decompress16 with a stride");
    int regionok = 1;
    for (int y = 0; y < im.height; ++y)
        for (ptrdiff_t x = 0; x < stride; ++x) {
            const uint16_t v = wide[(size_t)y * (size_t)stride + (size_t)x];
            /* Inside the width the sample has to match; from the width to the stride the fill
               value must still be there. One flag gathers the whole region so that it counts as
               one check. */
            if (x < im.width ? v != im.s16[(size_t)y * (size_t)im.width + (size_t)x] : v != 0xA5A5) regionok = 0;
        }
    CHECK(regionok, "%s: decompress16 with a stride: samples wrong or the gaps written", c->sample);

    /* Cleared again before each call, so that fields left by the call before cannot satisfy the
       checks. */
    memset(&info, 0, sizeof info);
    expectsuccess(vorken_readinfo(want.data, want.size, &info), "readinfo");
    expectheader(&info, want.data, "readinfo");
    CHECK(info.checked == c->check && info.maxval == im.maxval, "readinfo: checked %d", info.checked);
    memset(&info, 0, sizeof info);
    expectsuccess(vorken_verify(want.data, want.size, &o, &info), "verify");
    expectheader(&info, want.data, "verify");
    CHECK(info.checked == c->check, "verify: checked %d", info.checked);

    free(back);
    free(wide);
    free(out);
    free(want.data);
    free(im.s8);
    free(im.s16);
}

/* A small 8-bit image's file, made by the program. */
static bytes sample8(const char* switches) { return programoutput("jpegls_test8g.pgm", switches); }

static void testcompressfailures(void) {
    enum { W = 40, H = 30 };
    static uint8_t s8[W * H];
    static uint16_t s16[W * H];
    for (int i = 0; i < W * H; ++i) {
        /* 7 is odd, so the pattern runs through all 256 byte values, and already the second
           sample, 7, is too large for depth 2. The 16-bit pattern stays within 12 bits but passes
           255 at i = 37 (259), which the depth 8 test below relies on. */
        s8[i] = (uint8_t)(i * 7 % 256);
        s16[i] = (uint16_t)(i * 7 % 4096);
    }
    /* Room for 4 bytes a sample, more than the bound needs: at the default maxclen of 26 the bound
       is 16 + 1200 * 26 / 8 = 3916. The rest takes the trailer and the marker bytes checked past
       the end. */
    static uint8_t out[16 + W * H * 4 + 64];
    const vorken_geometry g8 = {W, H, 8}, g12 = {W, H, 12};
    vorken_params p;
    vorken_defaultparams(&p);
    /* An arbitrary mark. The failing calls that follow all get its address, and it is compared
       after the last of them. */
    size_t size = 12345;

    /* Geometry a PGM header could not carry, then the parameters' checks. */
    expectfailure(vorken_compress8(s8, W * H, 0, NULL, NULL, NULL, out, sizeof out, &size), 3,
                  "error in PGMP5 header", "no geometry");
    const vorken_geometry bad[] = {{0, H, 8}, {W, 0, 8}, {W, H, 0}, {W, H, 17}, {-1, H, 8}};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i)
        expectfailure(vorken_compress16(s16, W * H, 0, &bad[i], NULL, NULL, out, sizeof out, &size), 3,
                      "error in PGMP5 header", "bad geometry");
    /* One above the largest width. This is refused with code 1, as a parameter, where the shapes
       above give code 3. Only 1200 samples are passed, so the expected message also shows that the
       width is checked before the sample count. */
    const vorken_geometry huge = {30001, 1, 8};
    expectfailure(vorken_compress8(s8, W * H, 0, &huge, NULL, NULL, out, sizeof out, &size), 1,
                  "width<0 || width>30000", "width 30001");
    struct {
        vorken_params p;
        const char* message;
    } params[] = {
        {{9, 3, 0, 26, 0, 6, 2048}, "pred<MINpred || pred>MAXpred"},
        {{8, 6, 0, 26, 0, 6, 2048}, "evol<MINevol || evol>MAXevol"},
        {{8, 3, 2010, 26, 0, 6, 2048}, "trigger<MINtrigger || trigger>MAXtrigger"},
        {{8, 3, 0, 8, 0, 6, 2048}, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {{8, 3, 0, 32, 0, 6, 2048}, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {{8, 3, 0, 26, 7, 6, 2048}, "wmistart<MINwmistart || wmistart>wmimax"},
        {{8, 3, 0, 26, 0, 6, 0}, "wminext<MINwminext || wminext>MAXwminext"},
    };
    /* Each entry breaks one rule and leaves the other fields at their defaults, so the message can
       only come from that rule. The depth is 8, which makes maxclen 8 too short: it has to be
       greater than the depth. */
    for (size_t i = 0; i < sizeof params / sizeof params[0]; ++i)
        expectfailure(vorken_compress8(s8, W * H, 0, &g8, &params[i].p, NULL, out, sizeof out, &size), 1,
                      params[i].message, params[i].message);
    {
        /* 2 lies inside the accepted range of evol, so the range check lets it through and the
           failure comes later, with a code and message of its own. */
        vorken_params noevol = p;
        noevol.evol = 2;
        expectfailure(vorken_compress8(s8, W * H, 0, &g8, &noevol, NULL, out, sizeof out, &size), 100,
                      "findmodelparams(): evol value obsolete!!!", "evol 2");
    }

    /* Samples: above the depth, too few, of a type too narrow. */
    {
        vorken_geometry g2 = {W, H, 2};
        expectfailure(vorken_compress8(s8, W * H, 0, &g2, NULL, NULL, out, sizeof out, &size), 4,
                      "pixel value out of range in infile", "8-bit samples above depth 2");
        expectfailure(vorken_compress16(s16, W * H, 0, &g8, NULL, NULL, out, sizeof out, &size), 4,
                      "pixel value out of range in infile", "16-bit samples above depth 8");
    }
    /* All the values in s8 would fit in 12 bits. It is the sample type that is refused, whatever
       the buffer holds. */
    expectfailure(vorken_compress8(s8, W * H, 0, &g12, NULL, NULL, out, sizeof out, &size), 4,
                  "pixel value out of range in infile", "8-bit buffer for depth 12");
    expectfailure(vorken_compress8(s8, W * H - 1, 0, &g8, NULL, NULL, out, sizeof out, &size), 4,
                  "error reading pixels from infile", "one sample short");
    expectfailure(vorken_compress8(NULL, W * H, 0, &g8, NULL, NULL, out, sizeof out, &size), 4,
                  "error reading pixels from infile", "no samples");
    expectfailure(vorken_compress8(s8, W * H, W - 1, &g8, NULL, NULL, out, sizeof out, &size), 4,
                  "error reading pixels from infile", "stride below the width");
    expectfailure(vorken_compress8(s8, W * H, -W, &g8, NULL, NULL, out, sizeof out, &size), 4,
                  "error reading pixels from infile", "negative stride");
    CHECK(size == 12345, "a failed call set the size");

    /* The output buffer: exactly the file's size, one byte less, less than
     * a header; nothing written past the capacity. */
    size_t exact = 0;
    /* The size is measured once with ample room; the capacities below are derived from it. The
       kept copy shows that a buffer with no byte to spare gets the same file. */
    expectsuccess(vorken_compress16(s16, W * H, 0, &g12, NULL, NULL, out, sizeof out, &exact), "compress16");
    CHECK(exact > 16 && exact <= vorken_compressbound(&g12, NULL, NULL), "size %zu", exact);
    uint8_t first[sizeof out];
    memcpy(first, out, exact);
    /* Marks the buffer so that a single byte written at or after the given capacity shows. It is
       repeated before the later calls because each success overwrites it. */
    memset(out, 0xEE, sizeof out);
    expectsuccess(vorken_compress16(s16, W * H, 0, &g12, NULL, NULL, out, exact, &size), "exact capacity");
    CHECK(size == exact && memcmp(out, first, exact) == 0 && out[exact] == 0xEE, "exact capacity");
    memset(out, 0xEE, sizeof out);
    expectfailure(vorken_compress16(s16, W * H, 0, &g12, NULL, NULL, out, exact - 1, &size), 4,
                  "error writting compressed pixels to outfile", "one byte short");
    CHECK(out[exact - 1] == 0xEE, "written past the capacity");
    memset(out, 0xEE, sizeof out);
    /* 15 bytes cannot hold the 16-byte header, so the call fails earlier than the one above, with
       code 3 and the header's message. */
    expectfailure(vorken_compress16(s16, W * H, 0, &g12, NULL, NULL, out, 15, &size), 3,
                  "error writting CDF header", "no room for the header");
    CHECK(out[15] == 0xEE, "header written past the capacity");
    expectfailure(vorken_compress16(s16, W * H, 0, &g12, NULL, NULL, NULL, 1000, &size), 3,
                  "error writting CDF header", "no output buffer");
    {
        vorken_options o;
        vorken_defaultoptions(&o);
        o.check = 1;
        /* The stream fits but the 16-byte trailer lacks one byte, so the capacity has to cover
           both. The next call adds that byte and succeeds. */
        expectfailure(vorken_compress16(s16, W * H, 0, &g12, NULL, &o, out, exact + 15, &size), 4,
                      "error writting compressed pixels to outfile", "no room for the trailer");
        expectsuccess(vorken_compress16(s16, W * H, 0, &g12, NULL, &o, out, exact + 16, &size), "room for it");
        CHECK(size == exact + 16 && memcmp(out + exact, "CDFt", 4) == 0, "the trailer follows the stream");
    }

    /* The bound: the format's limits. */
    const vorken_geometry limits[] = {{30000, 30000, 16}, {1, 1, 1}};
    /* 900000000 samples at 26 bits make 2925000000 bytes and the header. The cast comes first
       because the product before the division, 23400000000, does not fit in 32 bits. */
    CHECK(vorken_compressbound(&limits[0], NULL, NULL) == 16 + (size_t)30000 * 30000 * 26 / 8, "largest bound");
    /* One sample takes 26 bits, which round up to 4 bytes. */
    CHECK(vorken_compressbound(&limits[1], NULL, NULL) == 16 + 4, "smallest bound");
    /* 0 is the sign of failure; it cannot be mistaken for a bound, because even the smallest valid
       image needs its header. */
    CHECK(vorken_compressbound(NULL, NULL, NULL) == 0 && vorken_compressbound(&huge, NULL, NULL) == 0 &&
              vorken_compressbound(&bad[3], NULL, NULL) == 0,
          "bound of a bad geometry");
    vorken_params longest = p;
    longest.maxclen = 32;
    CHECK(vorken_compressbound(&g8, &longest, NULL) == 0, "bound of a bad maxclen");

    /* chooseparams fails as compression would. */
    vorken_params base = p;
    expectfailure(vorken_chooseparams8(s8, W * H, 0, &g12, &base), 4, "pixel value out of range in infile",
                  "chooseparams8 for depth 12");
    expectfailure(vorken_chooseparams16(s16, W * H - 1, 0, &g12, &base), 4, "error reading pixels from infile",
                  "chooseparams16 one short");
    expectfailure(vorken_chooseparams16(s16, W * H, 0, NULL, &base), 3, "error in PGMP5 header",
                  "chooseparams16 without geometry");
    /* The failed calls above were given base, and a caller may go on using its params after a
       failure, so they have to be as they were. */
    CHECK(base.pred == p.pred && base.evol == p.evol, "a failed choice changed the params");
    expectsuccess(vorken_chooseparams16(s16, W * H, 0, &g12, NULL), "chooseparams16 without params");
}

static void testdecompressfailures(void) {
    bytes plain = sample8("");
    bytes checked = sample8("-check");
    const bytes wide = programoutput("jpegls_test16_12bit.pgm", "");
    if (plain.data == NULL || checked.data == NULL || wide.data == NULL) {
        CHECK(0, "the program failed");
        return;
    }
    /* The sample's size, 256 x 256. The tests below depend on it: n - 1 is one sample short and a
       stride of 255 is one below the width. */
    const size_t n = 256 * 256;
    uint8_t* s8 = malloc(n);
    uint16_t* s16 = malloc(2 * n);
    /* The spare bytes leave room for the byte appended after the trailer further down. */
    uint8_t* copy = malloc(checked.size + 64);
    vorken_info info;

    /* Headers. */
    struct {
        size_t at;
        int value;
        int code;
        const char* message;
    } headers[] = {
        {0, 'X', 3, "bad CDF header"},
        {2, 'G', 3, "bad CDF header"},
        {3, 2, 3, "bad CDF header version"},
        {8, 17, 1, "bpp<0 || bpp>16"},
        {9, 9, 1, "pred<MINpred || pred>MAXpred"},
        {11, 201, 1, "trigger<MINtrigger || trigger>MAXtrigger"},
        {12, 8, 1, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {15, 27, 1, "wminext<MINwminext || wminext>MAXwminext"},
    };
    /* Each round starts from a fresh copy, so one header byte is wrong at a time. Most values are
       the first one past a limit: trigger byte 201 stands for 2010, and maxclen 8 equals the
       depth. Decoding, reading the header and verifying must refuse it alike. */
    for (size_t i = 0; i < sizeof headers / sizeof headers[0]; ++i) {
        memcpy(copy, plain.data, plain.size);
        copy[headers[i].at] = (uint8_t)headers[i].value;
        expectfailure(vorken_decompress8(copy, plain.size, s8, n, 0, NULL, NULL), headers[i].code,
                      headers[i].message, headers[i].message);
        expectfailure(vorken_readinfo(copy, plain.size, &info), headers[i].code, headers[i].message, "readinfo");
        expectfailure(vorken_verify(copy, plain.size, NULL, NULL), headers[i].code, headers[i].message, "verify");
    }
    /* Tries 0, 5, 10 and 15 bytes. Without the first 4 bytes the file is not recognised at all;
       with them, the rest of the header is what is missing. */
    for (size_t cut = 0; cut < 16; cut += 5) {
        expectfailure(vorken_decompress8(plain.data, cut, s8, n, 0, NULL, NULL), 3,
                      cut < 4 ? "bad CDF header" : "error reading CDF header", "header cut short");
        expectfailure(vorken_readinfo(plain.data, cut, &info), 3,
                      cut < 4 ? "bad CDF header" : "error reading CDF header", "readinfo of a cut header");
    }
    expectfailure(vorken_readinfo(NULL, 0, &info), 3, "bad CDF header", "readinfo of nothing");

    /* Streams cut short and damaged: the program's failure, never a crash. */
    expectfailure(vorken_decompress8(plain.data, plain.size / 2, s8, n, 0, NULL, NULL), 4,
                  "error decompressing image", "stream cut in half");
    expectfailure(vorken_decompress8(plain.data, 16, s8, n, 0, NULL, NULL), 4, "error decompressing image",
                  "header alone");
    expectfailure(vorken_verify(plain.data, plain.size / 2, NULL, NULL), 4, "error decompressing image",
                  "verify of a cut stream");
    int damagedfailed = 0;
    /* Starts after the header and stops before the 16-byte trailer, so only the stream is changed.
       The checked file is used because a changed stream may still decode, to other samples; with
       its trailer that has to fail too. */
    for (size_t at = 16; at < checked.size - 16; at += 997) {
        memcpy(copy, checked.data, checked.size);
        copy[at] ^= 0x10;
        const int code = vorken_decompress8(copy, checked.size, s8, n, 0, NULL, NULL);
        CHECK(code == 4, "damage at %zu: code %d", at, code);
        /* Read and compared before the verify call below, which sets this thread's message anew. */
        const char* m = vorken_errormessage();
        CHECK(strcmp(m, "error decompressing image") == 0 || strcmp(m, "error decompressing (statdecompressrow())") == 0,
              "damage at %zu: '%s'", at, m);
        damagedfailed += code == 4;
        CHECK(vorken_verify(copy, checked.size, NULL, NULL) == 4, "verify: damage at %zu", at);
    }
    /* Guards against a loop that hardly ran: four positions, 16, 1013, 2010 and 3007, need a file
       of more than 3023 bytes. */
    CHECK(damagedfailed > 3, "damaged files tried");
    memcpy(copy, checked.data, checked.size);
    copy[checked.size - 3] ^= 1;  /* the trailer's own CRC */
    expectfailure(vorken_decompress8(copy, checked.size, s8, n, 0, NULL, NULL), 4, "error decompressing image",
                  "damaged trailer");

    /* Buffers of the wrong type or too small, before decoding. */
    expectfailure(vorken_decompress8(wide.data, wide.size, s8, n, 0, NULL, NULL), 4,
                  "error writting pixels to outfile", "12-bit file into bytes");
    expectfailure(vorken_decompress8(plain.data, plain.size, s8, n - 1, 0, NULL, NULL), 4,
                  "error writting pixels to outfile", "one sample short");
    expectfailure(vorken_decompress16(wide.data, wide.size, NULL, n, 0, NULL, NULL), 4,
                  "error writting pixels to outfile", "no buffer");
    expectfailure(vorken_decompress16(wide.data, wide.size, s16, n, 255, NULL, NULL), 4,
                  "error writting pixels to outfile", "stride below the width");
    expectfailure(vorken_decompress16(wide.data, wide.size, s16, n, -256, NULL, NULL), 4,
                  "error writting pixels to outfile", "negative stride");

    /* Options: the size limit, a trailer required. */
    vorken_options o;
    vorken_defaultoptions(&o);
    /* The limit is inclusive: 65535 refuses the image of 65536 samples, and 65536 further down
       lets it through. */
    o.maxpixels = n - 1;
    expectfailure(vorken_decompress8(plain.data, plain.size, s8, n, 0, &o, NULL), 1, "width*height>maxpixels",
                  "maxpixels");
    expectfailure(vorken_verify(plain.data, plain.size, &o, NULL), 1, "width*height>maxpixels", "verify maxpixels");
    o.maxpixels = n;
    expectsuccess(vorken_decompress8(plain.data, plain.size, s8, n, 0, &o, NULL), "maxpixels reached");
    o.check = 1; /* compression's switch: no bearing on decoding */
    expectsuccess(vorken_decompress8(plain.data, plain.size, s8, n, 0, &o, NULL), "check while decoding");
    o.check = 0;
    o.requirecheck = 1;
    expectfailure(vorken_decompress8(plain.data, plain.size, s8, n, 0, &o, NULL), 4, "error decompressing image",
                  "a trailer required");
    expectfailure(vorken_verify(plain.data, plain.size, &o, NULL), 4, "error decompressing image",
                  "verify: a trailer required");
    expectsuccess(vorken_decompress8(checked.data, checked.size, s8, n, 0, &o, &info), "a trailer present");
    CHECK(info.checked == 1 && info.maxval == 255, "checked %d maxval %d", info.checked, info.maxval);
    /* Bytes after a checked file's trailer leave it without one. */
    memcpy(copy, checked.data, checked.size);
    copy[checked.size] = 0;
    expectfailure(vorken_decompress8(copy, checked.size + 1, s8, n, 0, &o, NULL), 4, "error decompressing image",
                  "a trailer required, a byte appended");
    o.threads = 2;
    o.requirecheck = 0;
    /* Cleared so that the samples compared below come from this call. */
    memset(s16, 0, 2 * n);
    expectsuccess(vorken_decompress16(plain.data, plain.size, s16, n, 0, &o, NULL), "two threads");
    expectsuccess(vorken_decompress8(plain.data, plain.size, s8, n, 0, NULL, NULL), "one thread");
    int same = 1;
    /* The two buffers have different sample types, so they are compared value by value and not
       with memcmp. */
    for (size_t i = 0; i < n; ++i) same &= s16[i] == s8[i];
    CHECK(same, "two threads restore the same samples");

    free(s8);
    free(s16);
    free(copy);
    free(plain.data);
    free(checked.data);
    free(wide.data);
}

/* Each thread has its own message. */
#if !defined(__STDC_NO_THREADS__)
static int failinthread(void* result) {
    /* Fails on purpose in another way than the calling thread: 4 bytes cannot hold the header. Two
       different messages are needed to see whether one thread overwrites the other's. */
    const vorken_geometry g = {1, 1, 8};
    uint8_t s = 0, out[4];
    *(int*)result = vorken_compress8(&s, 1, 0, &g, NULL, NULL, out, sizeof out, NULL) == 3 &&
                    strcmp(vorken_errormessage(), "error writting CDF header") == 0;
    return 0;
}
#endif

static void testmessageperthread(void) {
    const vorken_geometry g = {1, 1, 8};
    uint8_t s = 0, out[64];
    expectfailure(vorken_compress8(&s, 0, 0, &g, NULL, NULL, out, sizeof out, NULL), 4,
                  "error reading pixels from infile", "this thread's failure");
#if !defined(__STDC_NO_THREADS__)
    thrd_t thread;
    int result = 0;
    /* The join comes before result is read, so the other thread has finished writing it, and its
       failure lies between this thread's failure and the second look at this thread's message. */
    CHECK(thrd_create(&thread, failinthread, &result) == thrd_success && thrd_join(thread, NULL) == thrd_success,
          "a thread");
    CHECK(result == 1, "the other thread's failure");
    CHECK(strcmp(vorken_errormessage(), "error reading pixels from infile") == 0,
          "this thread's message changed to '%s'", vorken_errormessage());
#endif
    expectsuccess(vorken_compress8(&s, 1, 0, &g, NULL, NULL, out, sizeof out, NULL), "a success after it");
}

/* Memory exhausted: code 4 and an allocation message, never a crash. In a
 * child process whose address space is limited, ever lower. */
static void testoutofmemory(void) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
/* The feature test is nested and not joined with && because a preprocessor without __has_feature
   could not parse the call, even after a false defined(). */
#define VORKEN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORKEN_TEST_ASAN 1
#endif
/* AddressSanitizer reserves more address space than any limit here. */
#if defined(__linux__) && !defined(VORKEN_TEST_ASAN)
    enum { W = 30000, H = 40 };
    /* Input and output are allocated before the fork, so the child already holds them and only
       what the call itself allocates meets the limit. */
    uint16_t* s16 = calloc((size_t)W * H, sizeof *s16);
    const vorken_geometry g = {W, H, 16};
    const size_t cap = vorken_compressbound(&g, NULL, NULL);
    uint8_t* out = malloc(cap);
    int failures = 0;
    /* From 32 MB down to 1 MB in 32 steps. rlim_t is unsigned, so the start has to be a multiple
       of the step for the loop to land on 0 and end. */
    for (rlim_t kb = 32768; kb > 0; kb -= 1024) {
        int pipefd[2];
        if (pipe(pipefd) != 0) break;
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
#if defined(__GLIBC__)
            malloc_trim(0); /* memory freed before is not there to take */
#endif
            struct rlimit limit;
            /* Keeps the hard limit as it is; only the soft limit is lowered below. */
            getrlimit(RLIMIT_AS, &limit);
            /* What the process holds now, and kb kilobytes more. */
            FILE* statm = fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            /* The first number in statm is the total size of the address space in pages, the
               quantity RLIMIT_AS limits. 90 and 91 are not the expected code 4, so trouble in the
               child's own setup shows as a failed check. */
            if (statm == NULL || fscanf(statm, "%lu", &pages) != 1) _exit(90);
            fclose(statm);
            limit.rlim_cur = pages * (rlim_t)sysconf(_SC_PAGESIZE) + (kb << 10);
            setrlimit(RLIMIT_AS, &limit);
            vorken_options o;
            vorken_defaultoptions(&o);
            /* More threads make the call need more memory, thread stacks included, so allocations
               in more places can be the one that fails. */
            o.threads = 8;
            const int code = vorken_compress16(s16, (size_t)W * H, 0, &g, NULL, &o, out, cap, NULL);
            const char* m = vorken_errormessage();
            if (write(pipefd[1], m, strlen(m)) < 0) _exit(91);
            /* The library's code becomes the exit status. _exit does not flush stdio buffers
               copied from the parent, which would print their contents twice. */
            _exit(code);
        }
        /* Closed before reading: while the parent holds a write end, read would wait forever for a
           child that ended without a message, as after a success. */
        close(pipefd[1]);
        /* Zeroed, and read with one byte held back, so the text is terminated whatever its length. */
        char message[256] = {0};
        const ssize_t got = read(pipefd[0], message, sizeof message - 1);
        (void)got;
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        CHECK(WIFEXITED(status), "%d KB: ended by signal %d", (int)kb, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        /* A child ended by a signal has been counted as failed above, and status 0 means that this
           limit still left enough memory. Neither has a message to check. */
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) continue;
        ++failures;
        CHECK(WEXITSTATUS(status) == 4, "%d KB: code %d (%s)", (int)kb, WEXITSTATUS(status), message);
        const size_t len = strlen(message);
        /* "allocation" has 10 letters. The length test keeps the pointer inside the string and
           also demands some text before the word. */
        CHECK(len > 10 && strcmp(message + len - 10, "allocation") == 0, "%d KB: message '%s'", (int)kb, message);
    }
    /* If all the limits were generous enough, the checks on code and message would never have run. */
    CHECK(failures > 0, "no limit made an allocation fail");
    free(out);
    free(s16);
#endif
}

int main(int argc, char** argv) {
    if (argc != 4) {
        /* A wrong command line ends with 2, so it can be told from failed checks, which end with
           1. */
        fprintf(stderr, "usage: test_capi VORKEN_BINARY SAMPLES_DIR SCRATCH_DIR\n");
        return 2;
    }
    binary = argv[1];
    samples = argv[2];
    scratch = argv[3];

    /* First, while the process holds no freed memory that a call could
     * take without mapping more. */
    testoutofmemory();
    testversionanddefaults();
    /* In the order pred, evol, trigger, maxclen, wmistart, wmimax, wminext. The params in the
       table below are written by hand to match their switches; if the two differ, the library's
       file no longer equals the program's. */
    const vorken_params defaults = {8, 3, 0, 26, 0, 6, 2048};
    const compresscase cases[] = {
        {"jpegls_test8g.pgm", "", defaults, 0, 0, 1},
        {"jpegls_test8g.pgm", "-pred 4 -evol 5 -check", {4, 5, 0, 26, 0, 6, 2048}, 1, 0, 1},
        {"jpegls_test8g.pgm", "-auto -threads 4", defaults, 0, 1, 4},
        {"jpegls_test16_12bit.pgm", "", defaults, 0, 0, 1},
        {"jpegls_test16_12bit.pgm", "-maxclen 20 -trigger 300 -wm 1 8 256 -check", {8, 3, 300, 20, 1, 8, 256}, 1, 0, 3},
        {"jpegls_test16_12bit.pgm", "-auto", defaults, 0, 1, 1},
        {"liver_seg_bilevel.pgm", "-pred 0 -evol 1", {0, 1, 0, 26, 0, 6, 2048}, 0, 0, 1},
        {"parrot_2bit.pgm", "-check -pred -1", {-1, 3, 0, 26, 0, 6, 2048}, 1, 0, 2},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) testcompresscase(&cases[i]);
    testcompressfailures();
    testdecompressfailures();
    testmessageperthread();

    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
