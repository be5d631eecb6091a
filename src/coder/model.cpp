#include "coder/model.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace vorken {

namespace {

// Walks the buckets of the structure in context order, calling
// visit(first, last, size) for each.
template <typename Visit>
void foreachbucket(const ContextModel& m, Visit visit) {
    uint32_t size = static_cast<uint32_t>(m.initialsize);
    int countdown = m.firstrun + 1;
    uint32_t first = 0;
    const uint32_t lastcontext = m.contexts - 1;
    for (;;) {
        if (--countdown == 0) {
            size *= static_cast<uint32_t>(m.growth);
            countdown = m.run;
        }
        uint32_t last = first + size - 1;
        // Fewer than `size` contexts would remain: this bucket takes them all.
        if (last + size >= m.contexts) last = lastcontext;
        visit(first, last, size);
        if (last == lastcontext) return;
        first = last + 1;
    }
}

// The model structure's numbers for `bpp` and `evol`; obsolete or unknown
// structures fail with code 100.
void setstructure(ContextModel& m, int bpp, int evol) {
    m.bpp = bpp;
    m.stride = bpp <= 8 ? 8 : 16;
    m.contexts = 1u << bpp;
    switch (evol) {
        case 1: m.initialsize = 1; m.firstrun = 3; m.run = 2; m.growth = 2; break;
        case 3: m.initialsize = 1; m.firstrun = 1; m.run = 1; m.growth = 2; break;
        case 5: m.initialsize = 1; m.firstrun = 1; m.run = 1; m.growth = 4; break;
        case 0: case 2: case 4:
            errorexit("findmodelparams(): evol value obsolete!!!", EXIT_INTERNAL);
        default:
            errorexit("findmodelparams(): evol out of range!!!", EXIT_INTERNAL);
    }
}

}  // namespace

uint32_t modelbuckets(int bpp, int evol) {
    ContextModel m;
    setstructure(m, bpp, evol);
    uint32_t n = 0;
    foreachbucket(m, [&](uint32_t, uint32_t, uint32_t) { ++n; });
    return n;
}

void findmodelparams(ContextModel& m, AlignedRegistry& registry, int bpp, int evol) {
    setstructure(m, bpp, evol);

    // First pass: the number of buckets and where the coarse map begins.
    m.buckets = 0;
    bool startknown = false;
    foreachbucket(m, [&](uint32_t first, uint32_t last, uint32_t size) {
        ++m.buckets;
        if (!startknown) {
            if (last == m.contexts - 1) {
                m.start = m.contexts;
                startknown = true;
            } else if (size >= 256) {
                m.start = first;
                startknown = true;
            }
        }
    });
    m.coarsecount = (m.contexts - m.start + 255) >> 8;
    // Byte symbols find their bucket in the direct map alone.
    if (bpp <= 8 && m.start != m.contexts)
        errorexit("internal error: contexts of a byte model outside the direct map", EXIT_INTERNAL);

    auto take = [&registry](AlignedBlock& owner, void* block) {
        if (block == nullptr) errorexit("no memory for model allocation", EXIT_CODING);
        owner = AlignedBlock(registry, block);
    };
    take(m.directblock, registry.alignedalloc(static_cast<int32_t>(m.start * sizeof(Bucket*))));
    m.directmap = m.directblock.get<Bucket*>();
    if (m.coarsecount != 0) {
        take(m.coarseblock, registry.alignedalloc(static_cast<int32_t>(m.coarsecount * sizeof(Bucket*))));
        m.coarsemap = m.coarseblock.get<Bucket*>();
    }
    take(m.recordblock, registry.alignedalloc(static_cast<int32_t>(m.buckets * sizeof(Bucket))));
    m.bucketrecords = m.recordblock.get<Bucket>();
    // The counters must start at zero.
    take(m.counterblock, registry.alignedcalloc(static_cast<int32_t>(m.buckets), 64));
    m.counterstorage = m.counterblock.get<uint32_t>();

    // Second pass: the same buckets, now wired into the maps.
    uint32_t i = 0;
    foreachbucket(m, [&](uint32_t first, uint32_t last, uint32_t) {
        Bucket* b = &m.bucketrecords[i];
        b->counters = m.counterstorage + i * m.stride;
        b->k = bpp - 1;
        b->firstindex = static_cast<uint16_t>(kindexof(m, first));
        b->lastindex = static_cast<uint16_t>(kindexof(m, last));
        // k = bpp - 1 has the unary limit 1 at every length limit.
        m.kindex.fill(b->firstindex, b->lastindex, kentry(bpp - 1, 1));
        b->firstoctave = 1;
        b->lastoctave = 0;
        if (first >= m.start) {
            for (uint32_t j = (first - m.start) >> 8; j <= (last - m.start) >> 8; ++j)
                m.coarsemap[j] = b;
        } else {
            for (uint32_t c = first; c <= last; ++c) m.directmap[c] = b;
        }
        ++i;
    });

    // Third: whether every octave lies in one bucket, and if so which
    // octave entries each bucket has. Buckets are runs of contexts, so an
    // octave's first and last context tell.
    m.octaves = true;
    for (int o = 0; o <= bpp; ++o) {
        const uint32_t low = (1u << o) - 1, high = std::min((2u << o) - 2, m.contexts - 1);
        if (contextbucket(m, low) != contextbucket(m, high)) m.octaves = false;
    }
    if (!m.octaves) return;
    for (int o = 0; o <= bpp; ++o) {
        Bucket* b = contextbucket(m, (1u << o) - 1);
        const auto slot = static_cast<uint16_t>(octaveslot((1u << o) - 1));
        if (b->firstoctave > b->lastoctave) b->firstoctave = b->lastoctave = slot;
        else b->firstoctave = std::min(b->firstoctave, slot), b->lastoctave = std::max(b->lastoctave, slot);
        m.kindex.fill(slot, slot, kentry(bpp - 1, 1));
    }
}

void statfree(ContextModel& m) {
    m.counterblock.reset();
    m.recordblock.reset();
    m.coarseblock.reset();
    m.directblock.reset();
    // These pointers only look into the blocks released above and would dangle if kept.
    m.counterstorage = nullptr;
    m.bucketrecords = nullptr;
    m.coarsemap = nullptr;
    m.directmap = nullptr;
}

}  // namespace vorken
