// The model update schedule and the set-up of the whole coder.
//
// The model is updated only at update points. The frequency index i starts
// at wmistart and steps by one after every wminext pixels until it reaches
// wmimax; at index i the gap from one update point to the next is
// 1 + (r & (2^i - 1)), r drawn from a fixed table, so about 2/(2^i + 1) of
// the pixels are update points. With the defaults the rate falls from every
// pixel to about 3 % after 12288 pixels.
//
// Both tables below are part of the file format: every stored file depends
// on their exact values.
#pragma once

#include <cstdint>

#include "coder/codetables.hpp"
#include "coder/model.hpp"
#include "common/aligned.hpp"
#include "vorken/vorken.hpp"

namespace vorken {

extern const uint32_t randomtable[256];
extern const uint16_t triggertable[3][11];

struct UpdateSchedule {
    int32_t wmi = 0;              // current frequency index
    uint32_t wmileft = 0;         // pixels left at this index before it steps
    uint32_t halvethreshold = 0;  // threshold for halving bucket counters
    uint32_t waitleft = 0;        // next update point, from the next run's start
    uint32_t randpos = 0;         // position in randomtable (low 8 bits used)
};

// A change of a bucket's k that the encoder's model pass found: once the
// symbol in `column` is coded, the bucket's contexts take k. Four bytes:
// rows are at most 30000 wide, and models have fewer than 256 buckets.
struct ParameterChange {
    uint16_t column;
    uint8_t bucket;  // index in ContextModel::bucketrecords
    uint8_t k;
};

// The change made to a copy of the model's kindex.
inline void applychange(const ContextModel& m, const CodeTables& t, KIndex& kindex, const ParameterChange& c) {
    const Bucket& b = m.bucketrecords[c.bucket];
    setbucketentries(kindex, b, t.kentries[c.k]);
}

// Changes the encoder notes before it codes up to them.
inline constexpr uint32_t CHANGESCAPACITY = 64;

// Everything the coder knows during one run: the depth and the codec
// parameters it was built from, code tables, the model and the schedule.
// One per run, never shared.
struct Coder {
    Coder(AlignedRegistry& r, int depth, const Params& p) : registry(r), bpp(depth), params(p) {}
    AlignedRegistry& registry;
    int bpp;
    Params params;
    CodeTables tables;
    ByteCodewords bytecodewords;  // filled for depths up to 8
    ContextModel model;
    UpdateSchedule schedule;
    ParameterChange changes[CHANGESCAPACITY];  // the encoder's, between its passes
};

// Builds the model and the code tables and resets the schedule.
void statinit(Coder& coder);
// Releases the model (nothing when it was never built).
inline void statfree(Coder& coder) { statfree(coder.model); }

inline void selecttrigger(UpdateSchedule& s, const Params& p, int i) {
    s.halvethreshold = p.trigger != 0 ? static_cast<uint32_t>(p.trigger) : triggertable[p.evol / 2][i < 10 ? i : 10];
}

inline void stepindex(UpdateSchedule& s, const Params& p) {
    ++s.wmi;
    selecttrigger(s, p, s.wmi);
    s.wmileft = static_cast<uint32_t>(p.wminext);
}
inline void stepindex(Coder& coder) { stepindex(coder.schedule, coder.params); }

inline uint32_t nextrandom(UpdateSchedule& s) { return randomtable[++s.randpos & 255]; }

}  // namespace vorken
