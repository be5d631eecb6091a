// PNG files through libpng: the reader and the writer behind formats/imagefiles.hpp.
#pragma once

#include <memory>
#include <string>

#include "formats/imagefiles.hpp"

namespace vorken {

#ifdef VORKEN_WITH_PNG
inline constexpr bool pngbuilt = true;
#else
inline constexpr bool pngbuilt = false;
#endif

std::unique_ptr<ImageReader> openpng(InStream& in, const std::string& name);
std::unique_ptr<ImageWriter> createpng(OutStream& out, const Geometry& g, int maxval);

}  // namespace vorken
