// Text helpers shared by the matchers of process names, rules and payloads.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// The simple lower-case mapping of one code point (Unicode's
// UnicodeData.txt, one code point to one: U+0130 gives "i", U+1E9E "ß");
// code points without one are returned as they are.
char32_t lowerCodePoint(char32_t c);

// Lower-cases UTF-8 text by the simple mapping of every code point. Bytes
// that are not valid UTF-8 are kept as they are.
std::string toLowerText(std::string_view s);

bool containsText(std::string_view s, std::string_view part);

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace qb
