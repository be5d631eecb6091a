// Choosing the predictor and the model structure of one image from a sample
// of its rows (`-auto`).
//
// Both are stored in the header, so any choice gives a file every decoder
// reads. The sample is about 1/128 of the image's pixels (at least 8192,
// at most 2^19), in bands of two rows spread evenly. Candidates code it in
// memory with the codec's own row coders, counting the bits:
//
//   1. every predictor -1..8 is estimated from its symbols' distribution:
//      counts by context class and value give the bits of the best fixed
//      code parameter per class (cheap: no model, no codewords);
//   2. the two best estimates and the default predictor 8 are coded with
//      evol 3;
//   3. the best of those is coded with evol 1 and with evol 5.
//
// The candidate with the fewest bits wins, if it beats the default (pred 8,
// evol 3) by more than 0.25 %; otherwise the default stays. The predictor
// changes the size far more than the structure does, and which structure
// suits an image hardly depends on the predictor, so five coded candidates
// stand for all 30 (bench/README.md).
//
// A stream cannot be read twice and the header comes before the first
// coded row, so the sample lies within the first rows of the image, at most
// autoprefixbytes of them, which a stream holds back and hands on again
// (AutoChoice). The choice depends only on the samples and the settings, so
// a file, a pipe and the library's chooseparams() all choose alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/aligned.hpp"
#include "formats/streams.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

// The most bytes of image rows held back for the sample (at least two rows
// are, however wide).
inline constexpr std::size_t autoprefixbytes = std::size_t{1} << 21;

// Which rows the choice codes: bands [first, end) within the first
// `prefixrows` rows. A band's first row is predicted from the row above
// it, as in the whole image; the top row of the image has none.
struct SamplePlan {
    struct Band {
        int first, end;
    };
    int prefixrows = 0;
    std::vector<Band> bands;
};

SamplePlan sampleplan(int width, int height, int bpp);

struct PredEvol {
    int pred = 8;
    int evol = 3;
};

// Row r of the image as `width` samples of its depth. Only the
// rows of the plan's bands and the rows just above them are asked for,
// each band from top to bottom, bands in order.
using SampleRows8 = std::function<void(int r, uint8_t* row)>;
using SampleRows16 = std::function<void(int r, uint16_t* row)>;

// The choice for an image of geometry `g`, coding with the trigger, maxclen
// and schedule of `p`. 8-bit rows serve depths up to 8, 16-bit rows deeper
// ones. Samples must lie within the depth; `g` and `p` must pass
// checkcodecparams.
PredEvol choosepredevol(const Geometry& g, const Params& p, const SamplePlan& plan, const SampleRows8& rows);
PredEvol choosepredevol(const Geometry& g, const Params& p, const SamplePlan& plan, const SampleRows16& rows);

// -auto between the input header and the pipeline. When `wanted` (on an
// image `g` and parameters `p` that pass checkcodecparams), the constructor
// reads the plan's first rows from `in` and sets pred and evol in `p`;
// otherwise it does nothing. rows() is what the pipeline then reads: the
// rows held back, followed by the rest of `in`.
class AutoChoice final : public InStream {
public:
    AutoChoice(bool wanted, const Geometry& g, Params& p, InStream& in);
    AutoChoice(const AutoChoice&) = delete;
    AutoChoice& operator=(const AutoChoice&) = delete;

    InStream& rows() { return held_ == nullptr ? in_ : *this; }

    std::size_t read(void* dst, std::size_t n) override;
    int getbyte() override;

private:
    InStream& in_;
    AlignedRegistry registry_;
    AlignedBlock heldblock_;
    uint8_t* held_ = nullptr;
    std::size_t heldbytes_ = 0;
    std::size_t pos_ = 0;
};

}  // namespace vorken
