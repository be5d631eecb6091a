/*
 * Round-trips a synthetic image through the C interface, memory to memory, then alters one byte of
 * the compressed result and expects reading its header to fail.
 */
#include <vorken/vorken.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    /* 640 x 480 samples of 10 bits, top row first. */
    const vorken_geometry geometry = {640, 480, 10};
    const size_t count = 640 * 480;
    uint16_t* pixels = malloc(count * sizeof *pixels);
    uint16_t* back = malloc(count * sizeof *back);
    /* The largest sample is 639 + 479 / 2 = 878, below the 1024 that 10 bits allow. */
    for (size_t i = 0; i < count; ++i) pixels[i] = (uint16_t)((i % 640) + (i / 640) / 2);

    vorken_params params;
    vorken_defaultparams(&params);
    params.pred = 4;
    /* Asked for after pred is set, as the bound is given the same params as the compression. */
    const size_t capacity = vorken_compressbound(&geometry, &params, NULL);
    uint8_t* cdf = malloc(capacity);
    size_t size = 0;
    /* Decompression runs only if compression succeeded, since it needs the size stored there. */
    if (vorken_compress16(pixels, count, 0, &geometry, &params, NULL, cdf, capacity, &size) != VORKEN_OK ||
        vorken_decompress16(cdf, size, back, count, 0, NULL, NULL) != VORKEN_OK) {
        fprintf(stderr, "vorken: %s\n", vorken_errormessage()); /* e.g. "bad CDF header" */
        return 2;
    }
    const int same = memcmp(back, pixels, count * sizeof *pixels) == 0;
    printf("vorken %s: %zu samples in %zu bytes: %s\n", vorken_version(), count, size, same ? "restored" : "differ");

    /* A damaged file fails with the program's message and exit code. */
    cdf[3] = 99;
    vorken_info info;
    const int code = vorken_readinfo(cdf, size, &info);
    printf("damaged: code %d, \"%s\"\n", code, vorken_errormessage()); /* code 3, "bad CDF header version" */
    free(cdf);
    free(back);
    free(pixels);
    /* 1 means wrong samples or an unexpected code; a failed round-trip call has already returned
       2. */
    return same && code == VORKEN_EHEADER ? 0 : 1;
}
