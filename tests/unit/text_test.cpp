// Lower-casing for the matchers and the escaping of control characters for
// log lines and terminal output.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/utf8.h"

namespace qb {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(LowerCase, SimpleMappingOfEveryScriptSampled) {
  const struct {
    char32_t upper;
    char32_t lower;
  } pairs[] = {
      // clang-format off
      {0x0041, 0x0061}, {0x005A, 0x007A}, {0x00C0, 0x00E0}, {0x00DE, 0x00FE}, {0x0100, 0x0101},
      {0x0178, 0x00FF}, {0x0181, 0x0253}, {0x0186, 0x0254},
      {0x0130, 0x0069},                     // İ: the simple mapping is a plain i
      {0x01C4, 0x01C6}, {0x01C5, 0x01C6},   // Ǆ and its title case ǅ
      {0x0386, 0x03AC}, {0x03A3, 0x03C3}, {0x03F4, 0x03B8},                    // Greek
      {0x0400, 0x0450}, {0x042F, 0x044F}, {0x0460, 0x0461}, {0x04C0, 0x04CF},  // Cyrillic
      {0x0531, 0x0561}, {0x10A0, 0x2D00}, {0x1C90, 0x10D0}, {0x13A0, 0xAB70},
      {0x1E9E, 0x00DF}, {0x1EA0, 0x1EA1}, {0x1EFE, 0x1EFF}, {0x1F08, 0x1F00}, {0x1FBC, 0x1FB3},
      {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},  // Ohm, Kelvin and Angstrom signs
      {0x2160, 0x2170}, {0x216B, 0x217B},                    // Roman numerals
      {0x24B6, 0x24D0}, {0x2C00, 0x2C30}, {0xA640, 0xA641}, {0xA7F5, 0xA7F6}, {0xFF21, 0xFF41},
      // Four-byte sequences: Deseret, Osage, Adlam.
      {0x10400, 0x10428}, {0x10427, 0x1044F}, {0x104B0, 0x104D8}, {0x1E900, 0x1E922},
      {0x1E921, 0x1E943},
      // Without a mapping: kept.
      {0x0061, 0x0061}, {0x00D7, 0x00D7}, {0x00DF, 0x00DF}, {0x0131, 0x0131}, {0x03C2, 0x03C2},
      {0x1EFF, 0x1EFF}, {0x10428, 0x10428}, {0x1E922, 0x1E922}, {0x1F600, 0x1F600},
      {0x10FFFF, 0x10FFFF},
      // clang-format on
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(hex(lowerCodePoint(p.upper)), hex(p.lower)) << "of " << hex(p.upper);
    std::string upper, lower;
    appendUtf8(upper, p.upper);
    appendUtf8(lower, p.lower);
    EXPECT_EQ(toLowerText(upper), lower) << "of " << hex(p.upper);
  }
}

TEST(LowerCase, TextKeepsWhatIsNotUtf8ByteForByte) {
  EXPECT_EQ(toLowerText("CLAUDE.App"), "claude.app");
  EXPECT_EQ(toLowerText("İSTANBUL Ỹ ЖУК 𐐀𐐁"), "istanbul ỹ жук 𐐨𐐩");
  const struct {
    const char* in;
    const char* out;
  } broken[] = {
      // clang-format off
      {"\xFF" "A", "\xFF" "a"},                  // a byte that never starts a sequence
      {"\xC3", "\xC3"},                          // cut off at the end
      {"\xC3" "A", "\xC3" "a"},                  // a lead byte without its continuation
      {"\xC0\x81" "B", "\xC0\x81" "b"},          // overlong
      {"\xED\xA0\x80" "C", "\xED\xA0\x80" "c"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {"\xF0\x90\x90" "D", "\xF0\x90\x90" "d"},  // a four-byte sequence cut short
      {"\x80\xC3\x80", "\x80\xC3\xA0"},          // a stray continuation, then À
      // clang-format on
  };
  for (const auto& b : broken) {
    EXPECT_EQ(toLowerText(b.in), b.out) << ::testing::PrintToString(b.in);
  }
}

TEST(EscapeControlChars, KeepsTextOnOneLineAndAwayFromTheTerminal) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // clang-format off
      {"Узел 'NL 🇳🇱' недоступен", "Узел 'NL 🇳🇱' недоступен"},
      {"a\r\n2025/12/16 05:20:00 forged", "a\\r\\n2025/12/16 05:20:00 forged"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls as UTF-8; U+00A0 is printable.
      {"\xC2\x9B" "31m \xC2\x85 \xC2\x9F \xC2\xA0", "\\u009b31m \\u0085 \\u009f \xC2\xA0"},
      // Bytes outside UTF-8, a lone 0x9B among them (a CSI for some terminals).
      {"raw \x9B byte \xFF\xC3", "raw \\x9b byte \\xff\\xc3"},
      // Not a control character: kept, and so is a backslash.
      {"\xE2\x80\xA8 \\n", "\xE2\x80\xA8 \\n"},
      {"", ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlChars(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qb
