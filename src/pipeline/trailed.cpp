#include "pipeline/trailed.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/limits.hpp"
#include "common/errors.hpp"

namespace vorken {

namespace {

const char* const damaged = "error decompressing image";

}  // namespace

std::size_t LimitedInStream::read(void* dst, std::size_t n) {
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
    // Only bytes really delivered count against the limit, so a short read leaves the rest
    // available.
    const std::size_t got = take == 0 ? 0 : in_.read(dst, take);
    left_ -= got;
    return got;
}

int LimitedInStream::getbyte() {
    if (left_ == 0) return -1;
    const int c = in_.getbyte();
    if (c >= 0) --left_;
    return c;
}

namespace {

// The trailer in the last 16 bytes of an input, if they are one; a valid
// trailer whose maxval has another bit length than the header's depth is
// damage.
std::optional<Trailer> trailerat(std::span<const uint8_t> tail, int bpp) {
    if (tail.size() != TRAILERSIZE) return std::nullopt;
    std::optional<Trailer> t = parsetrailer(tail.data());
    if (t && bitlength(static_cast<uint32_t>(t->maxval)) != bpp) errorexit(damaged, EXIT_CODING);
    return t;
}

}  // namespace

bool PipeTailInStream::more() {
    if (ended_) return false;
    // One byte past the limit is asked for, to tell an input that ends
    // there from one that runs on.
    constexpr std::size_t block = std::size_t{1} << 16;
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(block, limit_ + INDEXMAXLENGTH + 1 - total_));
    if (end_ + want > capacity_) {
        // The bytes handed on are dropped; the room grows only as reads ask.
        const std::size_t keep = end_ - pos_;
        if (keep + want > capacity_) {
            // At once the most it will hold: what is held back and two
            // blocks, or the whole input where that is less. Growing by
            // steps would leave each smaller buffer behind in the heap.
            const auto most = static_cast<std::size_t>(
                std::min<uint64_t>(HOLD + 2 * block, limit_ + INDEXMAXLENGTH + 1));
            capacity_ = std::max(keep + want, most);
            std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity_]);  // left uninitialised: reads fill it
            if (keep > 0) std::memcpy(larger.get(), buffer_.get() + pos_, keep);
            buffer_ = std::move(larger);
        } else if (keep > 0) {
            std::memmove(buffer_.get(), buffer_.get() + pos_, keep);
        }
        pos_ = 0;
        end_ = keep;
    }
    const std::size_t got = in_.read(buffer_.get() + end_, want);
    end_ += got;
    total_ += got;
    if (total_ > limit_ + INDEXMAXLENGTH) errorexit(damaged, EXIT_CODING);
    if (got > 0) return true;
    ended_ = true;
    // Nothing of the last HOLD bytes has been handed on or dropped.
    const std::size_t last = static_cast<std::size_t>(std::min<uint64_t>(total_, HOLD));
    indexlength_ = indexat(std::span<const uint8_t>(buffer_.get() + end_ - last, last));
    // Only an index may take the input past the limit.
    if (total_ - indexlength_ > limit_) errorexit(damaged, EXIT_CODING);
    trailer_ = trailerat(tail(), bpp_);
    return false;
}

std::span<const uint8_t> PipeTailInStream::tail() const {
    const std::size_t before = end_ - static_cast<std::size_t>(indexlength_);
    const std::size_t n = std::min<std::size_t>(before, TRAILERSIZE);
    return {buffer_.get() + before - n, n};
}

std::span<const uint8_t> PipeTailInStream::index() const {
    const auto n = static_cast<std::size_t>(indexlength_);
    return {buffer_.get() + end_ - n, n};
}

std::size_t PipeTailInStream::holding() const {
    if (!ended_) return HOLD;
    return static_cast<std::size_t>(indexlength_) + (trailer_ ? TRAILERSIZE : 0);
}

std::size_t PipeTailInStream::read(void* dst, std::size_t n) {
    // Block by block, so that no more than what is held back and a block is
    // buffered, however much is asked for.
    auto* out = static_cast<uint8_t*>(dst);
    std::size_t done = 0;
    while (done < n) {
        while (end_ - pos_ <= holding() && more()) {
        }
        const std::size_t hold = holding(), have = end_ - pos_;
        if (have <= hold) break;
        const std::size_t take = std::min(n - done, have - hold);
        std::memcpy(out + done, buffer_.get() + pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

int PipeTailInStream::getbyte() {
    uint8_t b = 0;
    return read(&b, 1) == 1 ? b : -1;
}

void PipeTailInStream::finish() {
    while (more()) {
        // Only the last bytes, which may be index and trailer, are kept.
        if (end_ - pos_ > HOLD) pos_ = end_ - HOLD;
    }
}

TrailedInput::TrailedInput(InStream& in, const Geometry& g, const Params& p, TrailerRule rule, bool streaming)
    : rule_(rule), bpp_(g.bpp), height_(g.height), evol_(p.evol) {
    maxval_ = static_cast<int>((1u << g.bpp) - 1);
    const int64_t left = in.remaining();
    if (left < 0) {
        // A pipe: decoded through its held-back tail, as it arrives or from
        // memory. Read whole first, it gives the header its maxval before
        // decoding, and fails in the same place as when it is decoded as it
        // arrives (the reader meets the same bytes, the limit included).
        const uint64_t limit = maxstreambytes(g, p.maxclen) + TRAILERSIZE;
        InStream* source = &in;
        streaming_ = mayend_ = streaming;
        if (!streaming) {
            uint8_t block[1 << 16];
            for (std::size_t got; held_.size() <= limit + INDEXMAXLENGTH && (got = in.read(block, sizeof block)) > 0;)
                held_.insert(held_.end(), block, block + got);
            const std::size_t before = held_.size() - static_cast<std::size_t>(indexat(held_));
            if (before <= limit && before >= TRAILERSIZE) {
                const std::optional<Trailer> t = parsetrailer(held_.data() + before - TRAILERSIZE);
                mayend_ = t.has_value();
                if (t && bitlength(static_cast<uint32_t>(t->maxval)) == g.bpp) maxval_ = t->maxval;
            }
            memory_.emplace(std::span<const uint8_t>(held_));
            source = &*memory_;
        }
        pipe_.emplace(*source, limit, g.bpp);
        return;
    }
    total_ = static_cast<uint64_t>(left);
    // A band index at the very end is set apart first: the input before it
    // is the input without it, trailer and all.
    indexlength_ = indexat(total_, [&](uint64_t at, uint8_t* dst, std::size_t n) { return in.peek(at, dst, n) == n; });
    if (indexlength_ > 0) {
        total_ -= indexlength_;
        // Read now: peeks count from the read position, which decoding moves.
        indexbytes_.resize(static_cast<std::size_t>(indexlength_));
        if (in.peek(total_, indexbytes_.data(), indexbytes_.size()) != indexbytes_.size()) indexbytes_.clear();
        indexed_ = &in;
    }
    taillen_ = static_cast<std::size_t>(std::min<uint64_t>(total_, TRAILERSIZE));
    if (in.peek(total_ - taillen_, tail_, taillen_) != taillen_) taillen_ = 0;
    settrailer(trailerat(std::span<const uint8_t>(tail_, taillen_), g.bpp));
    if (!trailer_ && rule == TrailerRule::required) errorexit(damaged, EXIT_CODING);
    limited_.emplace(in, trailer_ ? total_ - TRAILERSIZE : total_);
}

void TrailedInput::settrailer(std::optional<Trailer> t) {
    trailer_ = t;
    if (trailer_) maxval_ = trailer_->maxval;
}

std::optional<BandIndex> TrailedInput::bandindex(int height, int bpp, uint32_t buckets) const {
    if (indexed_ == nullptr) return std::nullopt;
    return parseindex(indexbytes_, height, bpp, buckets);
}

void writebandindex(OutStream& out, const BandIndexWriter& index, const Geometry& g, const Params& p) {
    const uint32_t buckets = modelbuckets(g.bpp, p.evol);
    const BandIndex made = index.make(index.streambytes(), g.bpp, buckets);
    if (made.entries.empty()) return;
    const std::vector<uint8_t> bytes = encodeindex(made, g.bpp, buckets);
    if (out.write(bytes.data(), bytes.size()) != bytes.size())
        errorexit("error writting compressed pixels to outfile", EXIT_CODING);
}

void TrailedInput::verify(uint64_t streambytes, uint32_t crc, uint32_t largest) {
    if (pipe_) {
        pipe_->finish();
        total_ = pipe_->total();
        const std::span<const uint8_t> tail = pipe_->tail();
        taillen_ = tail.size();
        std::copy(tail.begin(), tail.end(), tail_);
        settrailer(pipe_->trailer());
        if (!trailer_ && rule_ == TrailerRule::required) errorexit(damaged, EXIT_CODING);
    }
    const std::span<const uint8_t> index = pipe_ ? pipe_->index() : std::span<const uint8_t>(indexbytes_);
    if (rule_ != TrailerRule::lenient && (indexlength_ > 0 || !index.empty()) &&
        !parseindex(index, height_, bpp_, modelbuckets(bpp_, evol_)))
        errorexit(damaged, EXIT_CODING);
    if (trailer_) {
        if (streambytes != total_ - TRAILERSIZE || crc != trailer_->crc ||
            largest > static_cast<uint32_t>(trailer_->maxval))
            errorexit(damaged, EXIT_CODING);
        return;
    }
    if (streambytes >= total_) return;
    if (rule_ != TrailerRule::lenient) errorexit(damaged, EXIT_CODING);
    const uint64_t after = total_ - streambytes;
    if (after <= taillen_ && damagedtrailer(tail_ + taillen_ - after, static_cast<std::size_t>(after)))
        errorexit(damaged, EXIT_CODING);
}

}  // namespace vorken
