/*
 * Writes JSON values as compact text with the program's own escaping and number format, and reads
 * JSON through nlohmann. appendValue walks a Value recursively and hands every string and object
 * key to appendString and every double to appendFloat, so encode's output follows the same rules
 * as those public functions. parse and parseFirst turn library exceptions into Error results.
 * member finds a key exactly or case-insensitively, and each read* function goes through member
 * via readMember, so they all share its lookup and its absent-or-null rule.
 */
#include "core/base/json.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <sstream>

namespace qm::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the length: below 0x80 is one byte, 110xxxxx is two, 1110xxxx is three and
  // 11110xxx is four. A stray continuation byte (10xxxxxx) or any byte from 0xF8 up gets 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence that would run past the end of s counts as invalid, so the checks below never index
  // beyond s.
  if (n == 0 || i + n > s.size()) return 0;
  // Every byte after the lead must have the form 10xxxxxx.
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Lead bytes 0xC0 and 0xC1 could only encode code points below 0x80.
  if (n == 2 && c < 0xC2) return 0;                                      // overlong
  if (n == 3) {
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;                                // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;                               // surrogate
  }
  if (n == 4) {
    unsigned c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;                                // overlong
    if (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;                 // > U+10FFFF
  }
  return n;
}

// Integers keep all their digits because they never pass through a double. Object members come out
// in the insertion order ordered_json keeps. Discarded and binary values are written as null, so
// every value_t yields valid JSON.
void appendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      // Doubles take the shortest form, so 0.5 becomes "0.5" and 25000.0 becomes "25000".
      appendFloat(out, v.get<double>());
      break;
    case Value::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendValue(out, e);
      }
      out += '}';
      break;
    }
    case Value::value_t::binary:
      out += "null";
      break;
  }
}

}  // namespace

// ASCII bytes are escaped or copied one at a time; other bytes are checked as whole UTF-8
// sequences.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; masking the third byte with 0xFE matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      // Every other valid multi-byte sequence is copied unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Fixed notation is used for magnitudes from 1e-6 up to but not including 1e21, and scientific
  // outside that range; zero is always fixed. std::to_chars with no precision gives the shortest
  // digits that read back to the same value, for example 1e21 becomes "1e+21".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" → "1e-7", as JavaScript and Go write it.
    auto e = text.find('e');
    // "1e-07" has e at index 1 and text[3] is '0', and 1+3 < 5, so it becomes "1e-7". "1e+21" is
    // left alone because text[3] is '2'.
    if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  out += text;
}

std::string encode(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// Only the top level is sorted; nested objects keep their order. std::string compares char by char
// as unsigned char, which gives ascending byte order. The values are moved into the new object,
// which then replaces the old one.
void sortKeys(Value& object) {
  if (!object.is_object()) return;
  Value sorted = Value::object();
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) sorted[key] = std::move(object[key]);
  object = std::move(sorted);
}

// Stream extraction reads one value and stops, leaving any trailing text unread, whereas
// Value::parse rejects it. The view is copied into a std::string because istringstream needs one.
Result<Value> parseFirst(std::string_view text) {
  try {
    Value v;
    std::istringstream in{std::string(text)};
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

// The exact find runs first, so an exact match wins even when an earlier key differs only in case.
// Failing that, the first key in insertion order that matches under std::tolower is returned,
// found by a linear scan.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  };
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) return &*it;
  return nullptr;
}

// Value::parse rejects trailing non-space text. Every library exception becomes an Error carrying
// the library's message.
Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace qm::json

namespace qm::json {
namespace {
// The shared body of the typed readers: check accepts the JSON type and get converts it. out is
// assigned only after check passes, so a member of the wrong type leaves it unchanged. An empty
// Status means success.
template <class T, class Check, class Get>
Status readMember(const Value& object, std::string_view key, T& out, const char* expected,
                  Check check, Get get) {
  const Value* v = member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!check(*v)) return Error::format("member \"%s\": expected %s", key, expected);
  out = get(*v);
  return std::nullopt;
}
}  // namespace

Status readString(const Value& object, std::string_view key, std::string& out) {
  return readMember(object, key, out, "a string", [](const Value& v) { return v.is_string(); },
                    [](const Value& v) { return v.get<std::string>(); });
}

Status readBool(const Value& object, std::string_view key, bool& out) {
  return readMember(object, key, out, "a boolean", [](const Value& v) { return v.is_boolean(); },
                    [](const Value& v) { return v.get<bool>(); });
}

Status readInt64(const Value& object, std::string_view key, int64_t& out) {
  return readMember(
      object, key, out, "an integer",
      [](const Value& v) {
        // is_number_integer is also true for unsigned values. An unsigned value above INT64_MAX is
        // rejected instead of being converted. Negative numbers and signed values pass, and floats
        // such as 1.0 fail.
        return v.is_number_integer() &&
               (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX));
      },
      [](const Value& v) { return v.get<int64_t>(); });
}

Status readUint16(const Value& object, std::string_view key, uint16_t& out) {
  return readMember(
      object, key, out, "an integer from 0 to 65535",
      [](const Value& v) {
        // The range is checked on the int64 value, so 70000 and -1 are both rejected with the
        // 0-to-65535 message.
        return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
      },
      [](const Value& v) { return uint16_t(v.get<int64_t>()); });
}

}  // namespace qm::json
