/*
 * Turns values into text for format: errors become their message, and durations print in the
 * largest fitting unit with zeros trimmed from the fraction. copyUntilVerb is the step that format
 * repeats, once per argument, to copy literal text up to the next verb.
 */
#include "core/base/text.h"

#include <cmath>
#include <cstdint>

#include "core/base/error.h"

namespace qm {

std::string toText(const Error& e) { return e.message; }

namespace detail {
std::string_view copyUntilVerb(std::string& out, std::string_view fmt) {
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A '%' that is the last byte has no verb after it, so it is copied as is.
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char verb = fmt[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    // An unknown verb such as "%x" falls through: the '%' is copied here and the next pass copies
    // the 'x'. For "a%%b%dc", out gets "a%b" and "c" is returned.
    if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'w') return fmt.substr(i + 2);
    out += fmt[i];
  }
  return {};
}
}  // namespace detail

namespace {
// Writes v (a count of `unit`-sized steps) as a decimal fraction of units with
// trailing zeros dropped: 1500 ms-steps of 1e6 ns → "1.5".
void appendFraction(std::string& out, uint64_t v, uint64_t unit) {
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string digits;
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += char('0' + frac / u);
    frac %= u;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic keeps even the smallest int64 value in range.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFraction(out, u, 1000);
    out += "µs";
  } else if (u < 1000000000) {
    appendFraction(out, u, 1000000);
    out += "ms";
  } else {
    const uint64_t second = 1000000000;
    uint64_t hours = u / (3600 * second);
    uint64_t minutes = u / (60 * second) % 60;
    uint64_t rest = u % (60 * second);
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes print whenever hours do, so 60s gives "1m0s" and 3600s gives "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendFraction(out, rest, second);
    out += "s";
  }
  return out;
}

}  // namespace qm
