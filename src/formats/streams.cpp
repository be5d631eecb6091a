#include "formats/streams.hpp"

#include <algorithm>
#include <cstring>

namespace vorken {

std::size_t MemoryInStream::read(void* dst, std::size_t n) {
    std::size_t take = std::min(n, data_.size() - pos_);
    if (take > 0) std::memcpy(dst, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

std::size_t MemoryOutStream::write(const void* src, std::size_t n) {
    const auto* bytes = static_cast<const uint8_t*>(src);
    out_.insert(out_.end(), bytes, bytes + n);
    return n;
}

}  // namespace vorken
