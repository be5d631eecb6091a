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
#include "frontend/aligned.hpp"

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

struct CoderParams {
    int bpp = 8;
    int maxclen = 26;
    int evol = 3;
    int trigger = 0;
    int wmistart = 0;
    int wmimax = 6;
    uint32_t wminext = 2048;
};

// Everything the coder knows during one run: parameters, code tables, the
// model and the schedule. One per run, never shared.
struct Coder {
    explicit Coder(AlignedRegistry& r, const CoderParams& p) : registry(r), params(p) {}
    AlignedRegistry& registry;
    CoderParams params;
    CodeTables tables;
    ByteCodewords bytecodewords;  // filled for depths up to 8
    ContextModel model;
    UpdateSchedule schedule;
    bool modelbuilt = false;
};

// Builds the model and the code tables and resets the schedule.
void statinit(Coder& coder);
// Releases the model.
void statfree(Coder& coder);

inline void selecttrigger(Coder& coder, int i) {
    const CoderParams& p = coder.params;
    coder.schedule.halvethreshold =
        p.trigger != 0 ? static_cast<uint32_t>(p.trigger)
                       : triggertable[p.evol / 2][i < 10 ? i : 10];
}

inline void stepindex(Coder& coder) {
    ++coder.schedule.wmi;
    selecttrigger(coder, coder.schedule.wmi);
    coder.schedule.wmileft = coder.params.wminext;
}

inline uint32_t nextrandom(UpdateSchedule& s) { return randomtable[++s.randpos & 255]; }

}  // namespace vorken
