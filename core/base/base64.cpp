/*
 * Encodes and decodes padded base64. A table built at compile time from the alphabet maps each
 * byte to its 6-bit value, or to -1 for bytes outside the alphabet.
 */
#include "core/base/base64.h"

#include <array>

namespace qm::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes need (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form a 24-bit value cut into four 6-bit indices: "Man" = 0x4D616E gives 19, 22,
    // 5, 46, which encodes as "TWFu".
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte gives two characters plus "==", as "M" gives "TQ=="; two leftover bytes
    // give three characters plus "=".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Once line breaks are removed, the length must be a multiple of 4; the error reports that
  // length.
  if (clean.size() % 4 != 0) return Error::format("illegal base64 data at input byte %d", clean.size());
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      // '=' is accepted only in the third or fourth position of the final group, and it still
      // shifts v so the real bits stay aligned.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int8_t d = kDecode[static_cast<unsigned char>(c)];
      // A byte outside the alphabet, or any character after a '=', fails with its offset in the
      // text without line breaks.
      if (d < 0 || pad > 0) return Error::format("illegal base64 data at input byte %d", i + k);
      v = v << 6 | uint32_t(d);
    }
    // Each '=' drops one output byte, so "TQ==" yields only 'M'.
    out += char(v >> 16);
    if (pad < 2) out += char(v >> 8 & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

}  // namespace qm::base64
