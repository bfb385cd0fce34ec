/*
 * Parses JSON with a hand-written recursive-descent parser into raw::Node values that keep each
 * number's source text, and writes Nodes back as compact JSON. Parser holds the text and a cursor
 * i_. document() calls value(), which dispatches to object, array, string, number or a literal.
 * Each moves i_ past what it consumed and returns an Error naming the cursor offset at the first
 * problem. Objects are std::map, so keys come out sorted and a repeated key keeps its last value.
 * append writes strings and keys through json::appendString, so escaping matches json::encode.
 */
#include "core/base/json_raw.h"

#include "core/base/json.h"

namespace qm::json::raw {
namespace {

// The top-level value has depth 0 and each container adds 1. A value nested inside more than 1000
// containers is rejected, which bounds the recursion on deep input.
constexpr int kMaxDepth = 1000;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // White space is allowed on both sides of the value; anything else after it fails, for example
  // "1 2" at offset 2.
  Result<Node> document() {
    skipSpace();
    Node n;
    if (auto e = value(n, 0)) return *e;
    skipSpace();
    if (i_ != s_.size()) return fail("invalid character after top-level value");
    return n;
  }

 private:
  Error fail(std::string_view what) const { return Error::format("%s at offset %d", what, i_); }

  // Only the four white space characters JSON allows are skipped.
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // substr stops at the end of the text, so a cut-off word such as "tru" simply fails to match.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // value() dispatches on the first character. The literal words are tried before numbers; the two
  // cannot overlap because a number must start with '-' or a digit.
  Status value(Node& out, int depth) {
    if (depth > kMaxDepth) return fail("exceeded max depth");
    if (i_ >= s_.size()) return fail("unexpected end of JSON input");
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string str;
      if (auto e = string(str)) return e;
      out.value = std::move(str);
      return std::nullopt;
    }
    if (literal("true")) return out.value = true, std::nullopt;
    if (literal("false")) return out.value = false, std::nullopt;
    if (literal("null")) return out.value = nullptr, std::nullopt;
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    return fail("invalid character");
  }

  // Checks the JSON number grammar: an optional minus, then either a single 0 or one or more
  // digits, an optional fraction with at least one digit, and an optional exponent with an
  // optional sign and at least one digit. "-1.5e+3" is accepted; "1." and "-" fail. value() calls
  // this only when s_[i_] is '-' or a digit, so the first read is in range.
  Status number(Node& out) {
    size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: in "012" the number ends after "0", and the caller then fails
    // on the "12" that is left.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    // The text is stored as written and never converted, so it reads back exactly as it came in.
    out.value = Number{std::string(s_.substr(start, i_ - start))};
    return std::nullopt;
  }

  // Encodes one code point as UTF-8 in 1 to 4 bytes. The callers pass at most 0x10FFFF and never a
  // lone surrogate.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | (cp >> 12 & 0x3F));
      out += char(0x80 | (cp >> 6 & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits, in either case, and advances i_. It returns false on short
  // input or on a non-hex character, possibly after consuming some of the digits.
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= uint32_t(h - '0');
      else if (h >= 'a' && h <= 'f') v |= uint32_t(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= uint32_t(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Entered with i_ on the opening quote. Raw bytes from 0x20 up are copied unchecked; invalid
  // UTF-8 becomes U+FFFD only when encode later passes the string through appendString.
  Status string(std::string& out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return fail("invalid character in string literal");
      if (c != '\\') {
        out += char(c);
        ++i_;
        continue;
      }
      // A backslash as the last character leaves the loop and ends in the end-of-input error.
      if (++i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail("invalid escape in string literal");
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it stands for U+FFFD.
            uint32_t low;
            size_t save = i_;
            if (s_.substr(i_, 2) == "\\u" && (i_ += 2, hex4(low)) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate with no high one before it is also replaced.
            cp = 0xFFFD;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape in string literal");
      }
    }
    return fail("unexpected end of JSON input");
  }

  // Entered on '['. "[ ]" is an empty array. A trailing comma as in "[1,]" fails because value()
  // then sees ']'.
  Status array(Node& out, int depth) {
    ++i_;
    Array items;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out.value = std::move(items);
      return std::nullopt;
    }
    for (;;) {
      skipSpace();
      Node item;
      if (auto e = value(item, depth + 1)) return e;
      items.push_back(std::move(item));
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return fail("invalid character after array element");
      ++i_;
      out.value = std::move(items);
      return std::nullopt;
    }
  }

  Status object(Node& out, int depth) {
    ++i_;
    Object members;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out.value = std::move(members);
      return std::nullopt;
    }
    for (;;) {
      skipSpace();
      // Keys must be strings; a bare word or a number in key position is an error.
      if (i_ >= s_.size() || s_[i_] != '"') return fail("invalid character looking for object key");
      std::string key;
      if (auto e = string(key)) return e;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("invalid character after object key");
      ++i_;
      skipSpace();
      Node item;
      if (auto e = value(item, depth + 1)) return e;
      // Assigning into the map overwrites an earlier member of the same name, so the last one
      // wins.
      members[std::move(key)] = std::move(item);
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of JSON input");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return fail("invalid character after object value");
      ++i_;
      out.value = std::move(members);
      return std::nullopt;
    }
  }

  // s_ is a view: the text must outlive the Parser. parse() uses the Parser only within its own
  // call.
  std::string_view s_;
  size_t i_ = 0;
};

// Numbers are written back as their stored text. The final branch handles Object, whose map order
// gives keys in ascending byte order.
void append(std::string& out, const Node& n) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Number>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t k = 0; k < v.size(); ++k) {
            if (k) out += ',';
            append(out, v[k]);
          }
          out += ']';
        } else {
          out += '{';
          bool first = true;
          for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            appendString(out, key);
            out += ':';
            append(out, item);
          }
          out += '}';
        }
      },
      n.value);
}

}  // namespace

// Each call builds a fresh Parser with its cursor at 0.
Result<Node> parse(std::string_view text) { return Parser(text).document(); }

std::string encode(const Node& node) {
  std::string out;
  out.reserve(64);
  append(out, node);
  return out;
}

}  // namespace qm::json::raw
