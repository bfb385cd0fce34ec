/*
 * Converts frame headers between the Header struct and their 12-byte big-endian wire form, so
 * decode(encode(h)) equals h for any header. validate checks a received header for a known version
 * and type before its type is relied on. describe renders a header as text for log lines.
 */
#include "core/tunnel/yamux/frame.h"

#include "core/base/text.h"

namespace qm::tunnel::yamux {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// p[0] is promoted to int before the shift, so its bits survive; the cast trims the result back to
// 16 bits.
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before shifting, so a first byte of 0x80 or more cannot shift
  // into the sign bit of a promoted int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

HeaderBytes encode(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = std::uint8_t(h.type);
  put16(&b[2], h.flags);
  put32(&b[4], h.streamId);
  put32(&b[8], h.length);
  return b;
}

Header decode(std::span<const std::uint8_t, kHeaderSize> b) {
  return Header{b[0], Type(b[1]), get16(&b[2]), get32(&b[4]), get32(&b[8])};
}

std::optional<std::string> validate(const Header& h) {
  if (h.version != kVersion) return format("unknown protocol version %d", int(h.version));
  // Types are numbered 0 to 3 without gaps, so any value above goAway is unknown.
  if (std::uint8_t(h.type) > std::uint8_t(Type::goAway)) {
    return format("unknown frame type %d", int(h.type));
  }
  return std::nullopt;
}

std::string describe(const Header& h) {
  static constexpr const char* kTypes[] = {"data", "window-update", "ping", "go-away"};
  std::string out =
      std::uint8_t(h.type) <= 3 ? kTypes[std::uint8_t(h.type)] : format("type-%d", int(h.type));
  out += format(" stream=%d", h.streamId);
  if (h.flags != 0) {
    static constexpr const char* kFlags[] = {"SYN", "ACK", "FIN", "RST"};
    out += " flags=";
    bool first = true;
    for (int i = 0; i < 4; ++i) {
      if (!h.has(std::uint16_t(1 << i))) continue;
      if (!first) out += '|';
      out += kFlags[i];
      first = false;
    }
    // Flag bits above the four named ones are printed as one number, e.g. flags 0x15 gives
    // "SYN|FIN|16".
    if (h.flags >> 4) out += format("%s%d", first ? "" : "|", h.flags & ~0xf);
  }
  out += format(" length=%d", h.length);
  return out;
}

}  // namespace qm::tunnel::yamux
