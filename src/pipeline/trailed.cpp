#include "pipeline/trailed.hpp"

#include <algorithm>
#include <cstring>

#include "common/limits.hpp"
#include "common/errors.hpp"

namespace vorken {

namespace {

const char* const damaged = "error decompressing image";

}  // namespace

std::size_t LimitedInStream::read(void* dst, std::size_t n) {
    const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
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

TrailedInput::TrailedInput(InStream& in, const Geometry& g, TrailerRule rule) : rule_(rule) {
    InStream* source = &in;
    const int64_t left = in.remaining();
    if (left >= 0) {
        total_ = static_cast<uint64_t>(left);
        taillen_ = static_cast<std::size_t>(std::min<uint64_t>(total_, TRAILERSIZE));
        if (in.peek(total_ - taillen_, tail_, taillen_) != taillen_) taillen_ = 0;
    } else {
        // Everything up to `keep` bytes, then only the last 16 past them.
        const uint64_t samples = static_cast<uint64_t>(std::max(g.width, 0)) * static_cast<uint64_t>(std::max(g.height, 0));
        const uint64_t keep = 4 * samples + 64;
        uint8_t block[1 << 16];
        for (std::size_t got; (got = in.read(block, sizeof block)) > 0;) {
            held_.insert(held_.end(), block, block + got);
            total_ += got;
            if (held_.size() > keep + TRAILERSIZE) {
                std::memmove(held_.data() + keep, held_.data() + held_.size() - TRAILERSIZE, TRAILERSIZE);
                held_.resize(keep + TRAILERSIZE);
            }
        }
        taillen_ = std::min(held_.size(), TRAILERSIZE);
        if (taillen_ > 0) std::memcpy(tail_, held_.data() + held_.size() - taillen_, taillen_);
        // Past `keep`, the bytes held are the last 16 only, which no stream reaches.
        memory_.emplace(std::span<const uint8_t>(held_.data(), total_ <= keep ? held_.size() : keep));
        source = &*memory_;
    }
    if (taillen_ == TRAILERSIZE) trailer_ = parsetrailer(tail_);
    maxval_ = static_cast<int>((1u << g.bpp) - 1);
    if (trailer_) {
        if (bitlength(static_cast<uint32_t>(trailer_->maxval)) != g.bpp) errorexit(damaged, EXIT_CODING);
        maxval_ = trailer_->maxval;
    } else if (rule == TrailerRule::required) {
        errorexit(damaged, EXIT_CODING);
    }
    limited_.emplace(*source, trailer_ ? total_ - TRAILERSIZE : total_);
}

void TrailedInput::verify(uint64_t streambytes, uint32_t crc, uint32_t largest) const {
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
