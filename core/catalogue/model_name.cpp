/*
 * Splits service model names into a provider and a model using a fixed prefix table, and trims
 * white space by decoding UTF-8 at both ends. isSpace, codePoint and sequenceAt let trimSpace step
 * over whole sequences. Malformed bytes count as non-space and stop the trim.
 */
#include "core/catalogue/model_name.h"

#include <array>
#include <cstdint>

namespace qm::catalogue {
namespace {

constexpr std::array<ProviderPrefix, 21> kPrefixes = {{
    {"openai:", "OpenAI"},
    {"anthropic:", "Anthropic"},
    {"google:", "Google"},
    {"mistral:", "Mistral"},
    {"cohere:", "Cohere"},
    {"deepseek:", "DeepSeek"},
    {"meta:", "Meta"},
    {"xai:", "xAI"},
    {"groq:", "Groq"},
    {"together:", "Together AI"},
    {"fireworks:", "Fireworks"},
    {"azure:", "Azure OpenAI"},
    {"perplexity:", "Perplexity"},
    {"baidu:", "百度"},
    {"zhipu:", "智谱 AI"},
    {"doubao:", "字节跳动"},
    {"moonshot:", "月之暗面"},
    {"yi:", "零一万物"},
    {"baichuan:", "百川智能"},
    {"sensetime:", "商汤"},
    {"minimax:", "MiniMax"},
}};

bool isSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed values, the range U+2000 through U+200A also counts as space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the UTF-8 sequence of `len` bytes at `p`; U+FFFD for a
// stray byte or an overlong form.
uint32_t codePoint(const unsigned char* p, size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  // 0x7f >> len keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three and 0x07
  // for four.
  uint32_t c = p[0] & (0x7f >> len);
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3f);
  static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // A two-byte sequence that decodes below 0x80 is overlong and becomes U+FFFD, which isSpace
  // rejects.
  return c < smallest[len] ? 0xFFFD : c;
}

bool isContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the UTF-8 sequence starting at s[i], or 1 for a stray byte.
size_t sequenceAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  // A sequence cut short by the end of the string counts as one stray byte.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k)
    if (!isContinuation(static_cast<unsigned char>(s[i + k]))) return 1;
  return len;
}

}  // namespace

std::span<const ProviderPrefix> providerPrefixes() { return kPrefixes; }

SplitName splitModelName(std::string_view name) {
  // The rest after the prefix is returned untrimmed.
  for (const auto& row : kPrefixes)
    if (name.starts_with(row.prefix))
      return {std::string(name.substr(row.prefix.size())), std::string(row.name)};
  return {std::string(name), ""};
}

std::string trimSpace(std::string_view s) {
  auto bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = sequenceAt(s, begin);
    if (!isSpace(codePoint(bytes + begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to find a lead byte.
    size_t start = end - 1;
    while (start > begin && isContinuation(bytes[start]) && end - start < 4) --start;
    size_t len = sequenceAt(s, start);
    // If the bytes from start do not form one sequence ending exactly at end, only the last byte
    // is taken. For "é", the lead at start gives a length of 2 that reaches end, and U+00E9 is not
    // space.
    if (start + len != end) start = end - 1, len = 1;  // a stray byte
    if (!isSpace(codePoint(bytes + start, len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace qm::catalogue
