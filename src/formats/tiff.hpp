// TIFF files through libtiff: the reader and the writer behind formats/imagefiles.hpp.
#pragma once

#include <memory>
#include <string>

#include "formats/imagefiles.hpp"

namespace vorken {

#ifdef VORKEN_WITH_TIFF
inline constexpr bool tiffbuilt = true;
#else
inline constexpr bool tiffbuilt = false;
#endif

std::unique_ptr<ImageReader> opentiff(InStream& in, const std::string& name);
std::unique_ptr<ImageWriter> createtiff(OutStream& out, const Geometry& g, int maxval);

}  // namespace vorken
