#include "common/text.h"

#include <algorithm>
#include <iterator>

#include "common/lowercase_table.h"
#include "common/utf8.h"

namespace qb {

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  const auto* const end = std::end(unicode::kLowerRanges);
  // The last range that starts at or before c.
  const auto* r =
      std::upper_bound(std::begin(unicode::kLowerRanges), end, c,
                       [](char32_t v, const unicode::LowerRange& x) { return v < x.first; });
  if (r == std::begin(unicode::kLowerRanges)) return c;
  --r;
  if (c > r->last || (c - r->first) % r->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r->delta);
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8(s, i);
    if (step.valid) {
      appendUtf8(out, lowerCodePoint(step.codePoint));
    } else {
      out += s[i];  // not UTF-8: kept byte for byte
    }
    i += step.length;
  }
  return out;
}

bool containsText(std::string_view s, std::string_view part) {
  return s.find(part) != s.npos;
}

std::string_view trimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qb
