#include "daemon/platform/ipv4.h"

namespace qb {
namespace {

// The pattern \b(?:\d{1,3}\.){3}\d{1,3}\b (ECMAScript, ASCII classes)
// scanned by hand: the supervision pass runs it on every member of every
// watched group, and std::regex costs microseconds a call.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isWord(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The length of the address starting at `i`, or 0. A run of digits must
// end where the pattern goes on: a dot after each of the first three runs
// and a non-word character (or the end) after the fourth, so no run can
// give back digits for the match.
size_t addressAt(std::string_view t, size_t i) {
  size_t p = i;
  for (int run = 0; run < 4; ++run) {
    const size_t start = p;
    while (p < t.size() && isDigit(t[p])) ++p;
    if (p == start || p - start > 3) return 0;
    if (run < 3) {
      if (p >= t.size() || t[p] != '.') return 0;
      ++p;
    } else if (p < t.size() && isWord(t[p])) {
      return 0;
    }
  }
  return p - i;
}

}  // namespace

std::string firstIPv4(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A match begins at a digit after a non-word character (or at the start).
    if (!isDigit(text[i]) || (i > 0 && isWord(text[i - 1]))) continue;
    if (const size_t n = addressAt(text, i)) return std::string(text.substr(i, n));
  }
  return {};
}

}  // namespace qb
