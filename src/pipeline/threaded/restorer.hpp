// Decompression on two threads: the calling thread decodes rows of symbols
// into a ring, a second one restores them in order and hands them on, so
// that restoring and writing a row overlap with decoding the next.
//
// Decoding is one chain of codewords: a second thread can only take the
// restoring and the output off it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "coder/rowcoder.hpp"
#include "common/dispatch.hpp"
#include "decorrelation/predictors.hpp"
#include "pipeline/rowloops.hpp"
#include "pipeline/threaded/threads.hpp"

namespace vorken {

// Rows of symbols between the decoder and the restorer: `count` rows from
// `rows`, handed on `batch` at a time (count a multiple of batch).
template <typename T>
struct RowRing {
    T* rows;
    uint32_t count;
    uint32_t batch;
};

// Decodes every row with decoder.next(row, NoSink{}) and restores it on a
// second thread. A failure on either side ends both, and the run fails as
// one thread would have: with the first failure in row order (the restorer
// never takes a row that has not passed decoding).
template <typename T, typename Decoder>
void decodewithrestorer(const Restoring<T>& r, Decoder& decoder, const RowRing<T>& ring) {
    const uint32_t height = r.height;
    const std::size_t width = r.decorrelation.width;
    const uint32_t batch = ring.batch;
    RowCount decoded, restored;
    // The restorer takes rows a batch at a time, so it is woken once a batch.
    auto restore = [&] {
        uint32_t row = 0;
        try {
            T* const scratch[2] = {r.rows.currow(), r.rows.pervrow()};
            const T* prev = r.rows.pervrow();
            uint32_t ready = 0;
            for (; row < height; ++row) {
                if (row == ready) {
                    ready = decoded.await(std::min(height, row + batch));
                    if (ready <= row) break;  // decoding has ended before this row
                }
                T* cur = r.out.target(scratch[row & 1]);
                reconstructrow(r.decorrelation, prev, cur, static_cast<int>(row), ring.rows + (row % ring.count) * width,
                               r.room);
                r.out.put(cur, r.rows.filerow());
                prev = cur;
                restored.advance(row + 1, (row + 1) % batch == 0);
            }
        } catch (...) {
            restored.end(row);
            throw;
        }
        restored.end(height);
    };
    Worker restorer([&restore] { runincopy(restore); });
    uint32_t row = 0;
    try {
        for (; row < height; ++row) {
            // This row takes the place of the one ring.count rows before it;
            // the restorer frees the ring a batch at a time.
            if (row >= ring.count && row % batch == 0 &&
                restored.await(row - ring.count + batch) < row - ring.count + batch)
                break;
            decoder.next(ring.rows + (row % ring.count) * width, NoSink{});
            decoded.advance(row + 1, (row + 1) % batch == 0);
        }
    } catch (...) {
        decoded.end(row);
        restorer.join();
        // A row before this one that the restorer could not hand on failed first.
        if (restorer.failure()) std::rethrow_exception(restorer.failure());
        throw;
    }
    decoded.end(row);
    restorer.join();
    if (restorer.failure()) std::rethrow_exception(restorer.failure());
}

}  // namespace vorken
