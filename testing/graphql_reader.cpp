/*
 * Turns a GraphQL document into a GraphqlOperation in two passes. lex splits the text into names,
 * decoded strings and the punctuators { } ( ) :, then appends an End token. readGraphql walks
 * those tokens once, left to right. Either pass stops at the first problem and writes a message
 * into `error`. Commas count as whitespace, so they may separate arguments anywhere.
 */
#include "testing/graphql_reader.h"

#include <cctype>
#include <vector>

namespace qm::testing {
namespace {

// Kind End is appended once, after the last token; the parser stops on it instead of checking the
// vector's size.
struct Token {
  enum Kind { Name, String, Punct, End } kind;
  std::string text;  // the name, the decoded string or the punctuator
};

// Encodes a code point of at most 0xFFFF, which is all that four hex digits can give, in one to
// three bytes; for example 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// On failure `error` names the problem and the byte offset i where it was met; tokens pushed so
// far stay in the vector.
bool lex(std::string_view s, std::vector<Token>& tokens, std::string* error) {
  size_t i = 0;
  auto fail = [&](const std::string& what) {
    *error = what + " at byte " + std::to_string(i);
    return false;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      return fail("control character");
    } else if (std::string_view("{}():").find(char(c)) != std::string_view::npos) {
      tokens.push_back({Token::Punct, std::string(1, char(c))});
      ++i;
    } else if (std::isalpha(c) || c == '_') {
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      tokens.push_back({Token::Name, std::string(s.substr(start, i - start))});
    } else if (c == '"') {
      std::string value;
      for (++i;; ++i) {
        if (i >= s.size()) return fail("unterminated string");
        auto d = static_cast<unsigned char>(s[i]);
        if (d == '"') break;
        // Inside a string a raw tab is kept, but any other byte below 0x20 is refused.
        if (d < 0x20 && d != '\t') return fail("control character in string");
        if (d != '\\') {
          value += char(d);
          continue;
        }
        if (++i >= s.size()) return fail("unterminated escape");
        switch (s[i]) {
          case '"':
            value += '"';
            break;
          case '\\':
            value += '\\';
            break;
          case '/':
            value += '/';
            break;
          case 'b':
            value += '\b';
            break;
          case 'f':
            value += '\f';
            break;
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case 'u': {
            // Needs the four hex digits plus at least one byte after them, which the closing quote
            // must supply.
            if (i + 4 >= s.size()) return fail("short \\u escape");
            unsigned cp = 0;
            for (int k = 1; k <= 4; ++k) {
              char h = s[i + k];
              if (!std::isxdigit(static_cast<unsigned char>(h))) return fail("bad \\u escape");
              // Builds the value one digit at a time; "00e9" gives 0, 0, 0x0E, then 0xE9.
              cp = cp * 16 + unsigned(std::isdigit(static_cast<unsigned char>(h))
                                          ? h - '0'
                                          : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
            }
            appendUtf8(value, cp);
            // Skips the four digits; the loop's ++i then steps past the last one.
            i += 4;
            break;
          }
          default:
            return fail("bad escape");
        }
      }
      ++i;
      tokens.push_back({Token::String, std::move(value)});
    } else {
      return fail("unexpected character");
    }
  }
  tokens.push_back({Token::End, ""});
  return true;
}

}  // namespace

std::optional<GraphqlOperation> readGraphql(std::string_view document, std::string* error) {
  std::vector<Token> t;
  if (!lex(document, t, error)) return std::nullopt;
  size_t i = 0;
  auto fail = [&](const std::string& what) {
    *error = what;
    return std::nullopt;
  };
  auto isPunct = [&](const char* p) { return t[i].kind == Token::Punct && t[i].text == p; };

  GraphqlOperation op;
  op.type = "query";
  // The keyword is optional: a document that starts with { is read as a query.
  if (t[i].kind == Token::Name && (t[i].text == "query" || t[i].text == "mutation")) {
    op.type = t[i++].text;
    if (t[i].kind == Token::Name) ++i;  // operation name
  }
  if (!isPunct("{")) return fail("expected { to open the operation");
  ++i;
  if (t[i].kind != Token::Name) return fail("expected a field");
  op.field = t[i++].text;
  if (isPunct("(")) {
    // Each pass reads a name, a colon and one string value. A repeated name keeps the last value,
    // and empty parentheses are accepted.
    for (++i; !isPunct(")"); ++i) {
      if (t[i].kind != Token::Name) return fail("expected an argument name");
      std::string name = t[i++].text;
      if (!isPunct(":")) return fail("expected :");
      if (t[++i].kind != Token::String) return fail("expected a string argument");
      op.args[name] = t[i].text;
    }
    ++i;
  }
  // Counts brace depth so nested sets are kept while the outer pair is dropped; { success userInfo
  // { name } } gives "success userInfo { name }".
  if (isPunct("{")) {
    int depth = 0;
    do {
      // Stopping on End keeps the loop inside the token vector when the braces do not balance.
      if (t[i].kind == Token::End || t[i].kind == Token::String) return fail("bad selection set");
      if (isPunct("{")) ++depth;
      if (isPunct("}")) --depth;
      if (depth > 0 && !(depth == 1 && isPunct("{"))) {
        if (!op.selection.empty()) op.selection += ' ';
        op.selection += t[i].text;
      }
      ++i;
    } while (depth > 0);
  }
  if (!isPunct("}")) return fail("expected } to close the operation");
  if (t[++i].kind != Token::End) return fail("text after the operation");
  return op;
}

}  // namespace qm::testing
