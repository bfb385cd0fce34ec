/*
 * Converts decoder rows into packed ARGB: per pixel, alpha from the fourth byte (or 0xff for RGB),
 * then R, G, B; any padding beyond width × channels in a row is skipped through rowstride.
 */
#include "shell/tray/icon_pixmap.h"

#include <cstddef>

namespace qm::shell {

std::vector<uint8_t> toNetworkArgb(const uint8_t* pixels, int width, int height, int rowstride,
                                   int channels) {
  std::vector<uint8_t> out;
  // Bad sizes or channel counts give an empty vector, which StatusNotifierItem::pixmaps reports as
  // no image.
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return out;
  out.reserve(std::size_t(width) * std::size_t(height) * 4);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + std::size_t(y) * std::size_t(rowstride);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + std::size_t(x) * std::size_t(channels);
      out.push_back(channels == 4 ? p[3] : 0xff);
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(p[2]);
    }
  }
  return out;
}

}  // namespace qm::shell
