/*
 * Builds JSON text piece by piece in one string, with the escaping and number forms of Go's
 * encoding/json. Each value or key first goes through beforeValue(), which uses the stack counts_
 * (one entry count per open container) and the flag afterKey_ to decide on commas and line breaks.
 * Callers must write a key before each value in an object and close what they open. finish() hands
 * out the text only when all containers are closed and no number has failed.
 */
#include "common/json_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qb {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = b(i + 1);
    // Below 0x90 the form is overlong; after 0xF4, a byte above 0x8F would pass U+10FFFF, the last
    // code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  // Reached by a continuation byte without a lead, and by 0xC0, 0xC1 and 0xF5 to 0xFF.
  return 0;
}

}  // namespace

// Copies valid UTF-8 through and escapes the rest, so the result is valid JSON for any input
// bytes. The index moves by one for ASCII and broken bytes, and by the whole sequence otherwise.
std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";  // a broken byte is replaced, as Go does
      // Only one byte is skipped, so the next one gets its own chance: a cut-off pair E2 80 gives
      // two replacements, while a letter after a broken byte is kept.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them like Go does.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The 0xFE mask above ignores the lowest bit and so admits just 0xA8 and 0xA9; this picks
      // between them.
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// The shortest decimal digits that read back as `a` (finite, positive):
// the digits without a point and the power of ten of the first one. Found
// as the smallest "%.Ne" precision that strtod turns back into `a` (the
// "C" locale's point: the service never changes the locale). Apple's
// libc++ offers floating-point std::to_chars only from macOS 13.3.
void shortestDigits(double a, std::string& digits, int& exponent) {
  char buf[40];
  // For 1500, precision 0 prints "2e+03", which reads back as 2000; precision 1 prints "1.5e+03"
  // and matches, giving digits "15" and exponent 3. Precision 16 means 17 significant digits,
  // enough for any double, so the loop can stop there without a check.
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, a);
    if (precision == 16 || std::strtod(buf, nullptr) == a) break;
  }
  const std::string_view text(buf);
  const size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exponent = std::atoi(buf + e + 1);
}

}  // namespace

std::optional<std::string> jsonNumber(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double a = std::fabs(d);
  std::string s = std::signbit(d) ? "-" : "";
  // Zero has no leading digit to scale and is handled early; negative zero keeps its sign as "-0".
  if (a == 0) return s + "0";
  std::string digits;
  int exponent = 0;
  shortestDigits(a, digits, exponent);
  // Go's encoding/json switches to exponent form outside [1e-6, 1e21).
  if (a < 1e-6 || a >= 1e21) {
    s += digits[0];
    if (digits.size() > 1) s += "." + digits.substr(1);
    // "1e-7" and "1e+21", as Go writes them.
    s += exponent < 0 ? "e-" : "e+";
    s += std::to_string(exponent < 0 ? -exponent : exponent);
    return s;
  }
  // The three cases place the point by the exponent. 0.0015 has "15" and -3: two zeros go in after
  // "0.". 1500 has "15" and 3: two zeros are appended. 12.5 has "125" and 1: the point goes after
  // two digits.
  if (exponent < 0) {
    s += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
    s += digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    s += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
         digits.substr(static_cast<size_t>(exponent) + 1);
  }
  return s;
}

void JsonWriter::newline(size_t depth) {
  if (layout_ == Layout::Compact) return;
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// In an object the key takes the comma and the count, and sets afterKey_ so that its value adds
// neither. For {"a":1,"b":2}, key a finds a count of 0 and key b finds 1, hence one comma. Outside
// any container nothing is added.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  newline(counts_.size());
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

// Needs an open container, since back() on an empty stack is undefined. The pop comes before
// newline() so that the bracket is indented like its parent; an empty container stays on one line
// as {} or [].
void JsonWriter::endContainer(char close) {
  const int n = counts_.back();
  counts_.pop_back();
  if (n > 0) newline(counts_.size());
  out_ += close;
}

void JsonWriter::endObject() {
  endContainer('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::endArray() {
  endContainer(']');
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  out_ += jsonQuote(name);
  out_ += layout_ == Layout::Compact ? ":" : ": ";
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  out_ += jsonQuote(s);
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::integer(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
}

void JsonWriter::number(double d) {
  beforeValue();
  if (auto s = jsonNumber(d)) {
    out_ += *s;
  } else {
    // The null only keeps the text well formed; the flag is not reset, so finish() will refuse the
    // result.
    failed_ = true;
    out_ += "null";
  }
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

// The text is appended unchecked and unescaped, so the caller must pass one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
}

// Changes nothing and may be called again. A writer that was given nothing returns an empty
// string, not nullopt.
std::optional<std::string> JsonWriter::finish() const {
  if (failed_ || !counts_.empty()) return std::nullopt;
  return out_;
}

}  // namespace qb
