// The 12-byte frame header: version (0), type, flags, stream id, length, all
// big-endian. For data frames the length is the payload size, for window
// updates the window delta, for pings the echoed value and for go-away the
// reason code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::tunnel::yamux {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Both sides assume this receive window for every new stream; more is only
// ever granted by window updates.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class Type : std::uint8_t { data = 0, windowUpdate = 1, ping = 2, goAway = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 1;  // opens a stream (or asks for a pong)
inline constexpr std::uint16_t ack = 2;  // accepts a stream (or is the pong)
inline constexpr std::uint16_t fin = 4;  // half-close
inline constexpr std::uint16_t rst = 8;  // abort
}  // namespace flag

enum class GoAway : std::uint32_t { normal = 0, protocolError = 1, internalError = 2 };

struct Header {
  std::uint8_t version = kVersion;
  Type type = Type::data;  // may hold an unknown value when decoded
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes encode(const Header& h);
Header decode(std::span<const std::uint8_t, kHeaderSize> bytes);

// What makes a received header unusable (unknown version or type), or nothing.
std::optional<std::string> validate(const Header& h);

// For log lines: "data stream=3 flags=SYN|FIN length=10".
std::string describe(const Header& h);

}  // namespace qm::tunnel::yamux
