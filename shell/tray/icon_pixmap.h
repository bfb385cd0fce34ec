// The tray icon as StatusNotifierItem's IconPixmap carries it: ARGB32, each
// pixel four bytes A, R, G, B (network byte order), rows without padding.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::shell {

// `pixels` rows of `rowstride` bytes, `channels` 3 (RGB) or 4 (RGBA) bytes
// per pixel, as an image decoder hands them over.
std::vector<uint8_t> toNetworkArgb(const uint8_t* pixels, int width, int height, int rowstride,
                                   int channels);

}  // namespace qm::shell
