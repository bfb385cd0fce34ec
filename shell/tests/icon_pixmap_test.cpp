/*
 * Checks that toNetworkArgb turns rows of RGBA or RGB bytes into tightly packed ARGB, with alpha
 * moved to the front and row padding dropped.
 */
#include "shell/tray/icon_pixmap.h"

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

TEST(IconPixmap, RgbaRowsBecomeArgbWithoutPadding) {
  // 2×2 RGBA with two bytes of row padding.
  const uint8_t rgba[] = {
      1, 2,  3,  4,  5,  6,  7,  8,  0xee, 0xee,  //
      9, 10, 11, 12, 13, 14, 15, 16, 0xee, 0xee,
  };
  // Pixel 1,2,3,4 becomes 4,1,2,3, and the two 0xee bytes at each row end never appear.
  EXPECT_EQ(toNetworkArgb(rgba, 2, 2, 10, 4),
            (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15}));
}

TEST(IconPixmap, RgbIsOpaque) {
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(toNetworkArgb(rgb, 2, 1, 6, 3), (std::vector<uint8_t>{255, 1, 2, 3, 255, 4, 5, 6}));
}

// A zero width, or two bytes per pixel, yields an empty result.
TEST(IconPixmap, NothingFromAShapeItCannotRead) {
  const uint8_t px[] = {1, 2, 3, 4};
  EXPECT_TRUE(toNetworkArgb(px, 0, 1, 4, 4).empty());
  EXPECT_TRUE(toNetworkArgb(px, 1, 1, 4, 2).empty());
}

}  // namespace
}  // namespace qm::shell
