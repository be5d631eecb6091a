/* vorken: lossless compression of greyscale images of 1 to 16 bits per sample.
 *
 * The C interface, for C11 and C++ callers and for other languages' foreign
 * function interfaces. It produces and accepts exactly the files of the
 * command line `vorken c|d` and of the C++ interface <vorken/vorken.hpp>.
 *
 * Every function that can fail returns an int: 0 on success, otherwise the
 * command line's exit status for the same input (VORKEN_EPARAMS 1 ... 100),
 * and vorken_errormessage() then gives the very message the program prints
 * after "VORKEN Error: " (for example "bad CDF header", code 3). Memory
 * exhaustion is code 4, "error memory allocation". No call prints, ends the
 * process or lets a C++ exception out.
 *
 * Memory is the caller's: samples are read from and written to the caller's
 * buffers, compressed bytes go into a buffer the caller sizes with
 * vorken_compressbound(). Every buffer comes with its size, and a NULL
 * buffer counts as an empty one (a NULL geometry as 0 x 0 samples). Calls
 * are independent and may run on several threads at once.
 *
 *   vorken_geometry g = {640, 480, 8};
 *   size_t cap = vorken_compressbound(&g, NULL, NULL), size;
 *   uint8_t* cdf = malloc(cap);
 *   if (vorken_compress8(pixels, 640 * 480, 0, &g, NULL, NULL, cdf, cap, &size) != 0)
 *       fprintf(stderr, "vorken: %s\n", vorken_errormessage());
 *   vorken_decompress8(cdf, size, back, 640 * 480, 0, NULL, NULL);
 */
#ifndef VORKEN_VORKEN_H
#define VORKEN_VORKEN_H

#include <stddef.h>
#include <stdint.h>

#define VORKEN_VERSION_MAJOR 4
#define VORKEN_VERSION_MINOR 1
#define VORKEN_VERSION_PATCH 0
#define VORKEN_VERSION_STRING "4.1.0"

#if defined(_WIN32)
#define VORKEN_API
#else
#define VORKEN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results: the command line's exit statuses. */
#define VORKEN_OK 0
#define VORKEN_EPARAMS 1     /* a parameter or the image geometry is out of range */
#define VORKEN_EOPEN 2       /* a file cannot be opened (not raised by this interface) */
#define VORKEN_EHEADER 3     /* a header cannot be read or written */
#define VORKEN_ECODING 4     /* allocation, samples, damaged data, an output buffer too small */
#define VORKEN_EINTERNAL 100 /* obsolete model structure, failed self-check */

/* height rows of width samples, each in 0..2^bpp-1; width and height
 * 1..30000, bpp 1..16. */
typedef struct vorken_geometry {
    int width;
    int height;
    int bpp;
} vorken_geometry;

/* The codec parameters, stored in the file's header; the command line's
 * switches of the same names. vorken_defaultparams() gives its defaults:
 * pred 8, evol 3, trigger 0, maxclen 26, wmistart 0, wmimax 6, wminext 2048. */
typedef struct vorken_params {
    int pred;     /* -pred: predictor -1..8 */
    int evol;     /* -evol: model structure 1, 3 or 5 */
    int trigger;  /* -trigger: halving threshold, 0..2000 in steps of 10 (0: default table) */
    int maxclen;  /* -maxclen: codeword length limit, bpp+1..31 */
    int wmistart; /* -wm wmistart wmimax wminext: update frequency schedule */
    int wmimax;
    int wminext;  /* a power of two, 1..100000000 */
} vorken_params;

/* Settings of one call that are not part of the file; vorken_defaultoptions()
 * gives the defaults (all 0, threads 1). A NULL options pointer means them. */
typedef struct vorken_options {
    /* Decompression: the most samples (width * height) a file may restore; a
     * header that claims more is refused before anything is decoded, with
     * "width*height>maxpixels" (code 1). 0: no limit. */
    uint64_t maxpixels;
    /* Compression: nonzero appends the check trailer (as `vorken c -check`)
     * with maxval 2^bpp-1 and a CRC-32C of the samples. Decompression always
     * verifies a file that has one and fails with "error decompressing
     * image" (code 4) when the samples or the trailer are damaged. */
    int check;
    /* Decompression: nonzero fails a file that does not end in a valid check
     * trailer, with "error decompressing image" (code 4), so that damage
     * that reaches the trailer cannot pass as an unchecked file. */
    int requirecheck;
    /* The threads a call may use, 0 for one per core, and no more than the
     * cores the process may run on; 1 keeps the call on the calling thread. The output is the same for any count. The
     * WebAssembly build always runs on the calling thread. */
    int threads;
    /* Compression: nonzero appends the band index (as `vorken c -index`),
     * with which decompression on threads decodes bands of rows at once;
     * every decoder reads the file as it would without it. */
    int index;
} vorken_options;

/* What a compressed file's header says, and its check trailer if any. */
typedef struct vorken_info {
    vorken_geometry geometry;
    vorken_params params;
    int checked; /* 1 when the file ends in a valid check trailer */
    int maxval;  /* the trailer's maxval, else 2^bpp-1 */
} vorken_info;

/* "4.1.0": the library's version, which may differ from the header's
 * VORKEN_VERSION_STRING when a program runs with another shared library. */
VORKEN_API const char* vorken_version(void);

/* The message of this thread's last call that returned an int, when it
 * failed: the text the command line prints after "VORKEN Error: ". "" after
 * a success. The text stays as it is until the thread's next such call. */
VORKEN_API const char* vorken_errormessage(void);

VORKEN_API void vorken_defaultparams(vorken_params* params);
VORKEN_API void vorken_defaultoptions(vorken_options* options);

/* The most bytes a compressed file of this geometry, parameters (NULL: the
 * defaults) and options (NULL: the defaults; check adds the trailer's 16,
 * index the band index's most) can take: the header, maxclen bits a sample
 * rounded up, the trailer and the index. 0 when the geometry or maxclen is
 * out of range. */
VORKEN_API size_t vorken_compressbound(const vorken_geometry* geometry, const vorken_params* params,
                                       const vorken_options* options);

/* Compresses the caller's count samples into out[0 .. capacity). Sample
 * (x, y) is samples[y * stride + x]; stride 0 means width; count must reach
 * the last sample of the last row, else the call fails with "error reading
 * pixels from infile" (code 4). params and options may be NULL (the
 * defaults). On success *size (which may be NULL) is the file's length.
 * 8-bit samples serve depths up to 8, 16-bit samples every depth. A sample
 * above 2^bpp-1 fails with "pixel value out of range in infile" (code 4); an
 * output buffer too small for the file with "error writting CDF header"
 * (code 3) or "error writting compressed pixels to outfile" (code 4), never
 * writing past capacity. */
VORKEN_API int vorken_compress8(const uint8_t* samples, size_t count, ptrdiff_t stride,
                                const vorken_geometry* geometry, const vorken_params* params,
                                const vorken_options* options, uint8_t* out, size_t capacity, size_t* size);
VORKEN_API int vorken_compress16(const uint16_t* samples, size_t count, ptrdiff_t stride,
                                 const vorken_geometry* geometry, const vorken_params* params,
                                 const vorken_options* options, uint8_t* out, size_t capacity, size_t* size);

/* Decompresses the cdfsize bytes at cdf into the caller's buffer of count
 * samples, row y at samples + y * stride (stride 0: the width). info, when
 * not NULL, receives the header's contents. 8-bit buffers take depths up to
 * 8, 16-bit buffers every depth; a buffer of the wrong type or too small
 * fails with "error writting pixels to outfile" (code 4) before anything is
 * decoded. A damaged or cut file fails with the command line's message; the
 * buffer may then hold part of the image. */
VORKEN_API int vorken_decompress8(const uint8_t* cdf, size_t cdfsize, uint8_t* samples, size_t count,
                                  ptrdiff_t stride, const vorken_options* options, vorken_info* info);
VORKEN_API int vorken_decompress16(const uint8_t* cdf, size_t cdfsize, uint16_t* samples, size_t count,
                                   ptrdiff_t stride, const vorken_options* options, vorken_info* info);

/* Decodes the whole file without keeping its samples, and fails as
 * decompression would; info, when not NULL, receives the header's contents.
 * Memory stays a few rows of the width. */
VORKEN_API int vorken_verify(const uint8_t* cdf, size_t cdfsize, const vorken_options* options, vorken_info* info);

/* Reads a compressed file's header and looks for a check trailer at its
 * end, without decoding; fails as decompression would on a bad header. */
VORKEN_API int vorken_readinfo(const uint8_t* cdf, size_t cdfsize, vorken_info* info);

/* The predictor and model structure that `vorken c -auto` chooses for these
 * samples: *params on entry is the base (its other fields are kept), on
 * success pred and evol are replaced. Only the top rows are sampled. */
VORKEN_API int vorken_chooseparams8(const uint8_t* samples, size_t count, ptrdiff_t stride,
                                    const vorken_geometry* geometry, vorken_params* params);
VORKEN_API int vorken_chooseparams16(const uint16_t* samples, size_t count, ptrdiff_t stride,
                                     const vorken_geometry* geometry, vorken_params* params);

#ifdef __cplusplus
}
#endif

#endif /* VORKEN_VORKEN_H */
