#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qb {
namespace {

TEST(JsonNumber, ShortestRoundTripWithoutNeedlessFraction) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.25, "-0.25"},
      {12.25, "12.25"},
      {1765862400.25, "1765862400.25"},
      {1765862400.123456, "1765862400.123456"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNumber(c.value).value_or("<none>"), c.text) << c.text;
  }
  EXPECT_FALSE(jsonNumber(std::nan("")));
  EXPECT_FALSE(jsonNumber(std::numeric_limits<double>::infinity()));
}

#if !defined(__APPLE__)
// The number form without floating-point std::to_chars (which Apple's
// libc++ offers only from macOS 13.3) is the one std::to_chars gives, for
// edge values and for 100,000 random bit patterns; whole numbers past
// 2^53 are written as Go writes them, the shortest digits padded with
// zeros ("999999999999999900000"), where to_chars writes the exact value.
std::string viaToChars(double d) {
  char buf[64];
  const double a = std::fabs(d);
  if (a >= 9007199254740992.0 && a < 1e21) {
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);  // "9.999999999999999e+20"
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
      if (c != '.') digits += c;
    const size_t width = static_cast<size_t>(std::stoi(sci.substr(e + 1))) + 1;
    return (d < 0 ? "-" : "") + digits + std::string(width - digits.size(), '0');
  }
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  const size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0')
    s.erase(n - 2, 1);
  return s;
}

TEST(JsonNumber, MatchesTheShortestRoundTripForm) {
  std::vector<double> values = {0.0,
                                -0.0,
                                5e-324,
                                2.2250738585072014e-308,
                                std::numeric_limits<double>::max(),
                                1e-6,
                                9.999999999999999e-7,
                                1e21,
                                9.999999999999999e20,
                                0.3,
                                2.0 / 3.0,
                                1e23,
                                123456789.0,
                                4.35,
                                -1e-300};
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  int mismatches = 0;
  for (double d : values) {
    const std::string got = jsonNumber(d).value_or("<none>");
    const std::string want = viaToChars(d);
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "got " << got << ", want " << want;
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

TEST(JsonQuote, EscapesLikeTheGoEncoder) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"Сменился сетевой интерфейс -> en1", R"("Сменился сетевой интерфейс -\u003e en1")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFF"
       "byte",
       R"("bad\ufffdbyte")"},
      {"\xC3", R"("\ufffd")"},  // truncated sequence
      {"🇯🇵 東京", "\"🇯🇵 東京\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, IndentedAndCompactLayouts) {
  const auto build = [](JsonWriter& w) {
    w.beginObject();
    w.key("a");
    w.integer(1);
    w.key("empty_obj");
    w.beginObject();
    w.endObject();
    w.key("empty_arr");
    w.beginArray();
    w.endArray();
    w.key("list");
    w.beginArray();
    w.string("x");
    w.null();
    w.endArray();
    w.key("nested");
    w.beginObject();
    w.key("b");
    w.boolean(false);
    w.endObject();
    w.endObject();
  };
  JsonWriter indented(JsonWriter::Layout::Indented);
  build(indented);
  EXPECT_EQ(indented.finish().value(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"b\": false\n"
            "  }\n"
            "}");
  JsonWriter compact(JsonWriter::Layout::Compact);
  build(compact);
  EXPECT_EQ(compact.finish().value(),
            R"({"a":1,"empty_obj":{},"empty_arr":[],"list":["x",null],"nested":{"b":false}})");
}

TEST(JsonWriter, NonFiniteNumberOrOpenContainerGivesNothing) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  w.key("x");
  w.number(std::numeric_limits<double>::infinity());
  w.endObject();
  EXPECT_FALSE(w.finish());

  JsonWriter open(JsonWriter::Layout::Compact);
  open.beginArray();
  EXPECT_FALSE(open.finish());
}

}  // namespace
}  // namespace qb
