// Message formatting shared by log lines and error texts.
//
// format("failed to listen on port %d: %w", port, err) fills each %s, %d, %v
// or %w with the next argument's text, in order; "%%" is a literal percent.
// Durations print in their shortest form with units (250ms, 1.5s, 1m0s),
// booleans as true/false and errors as their message.
#pragma once

#include <chrono>
#include <concepts>
#include <string>
#include <string_view>

namespace qm {

struct Error;

std::string durationText(std::chrono::nanoseconds d);

inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? s : ""; }
inline std::string toText(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string toText(T v) {
  return std::to_string(v);
}
template <class Rep, class Period>
std::string toText(std::chrono::duration<Rep, Period> d) {
  return durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
std::string toText(const Error& e);

namespace detail {
// Appends `fmt` up to its next verb to `out` and returns the rest after the
// verb (or an empty view when there is none).
std::string_view copyUntilVerb(std::string& out, std::string_view fmt);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  ((fmt = detail::copyUntilVerb(out, fmt), out += toText(args)), ...);
  detail::copyUntilVerb(out, fmt);
  return out;
}

}  // namespace qm
