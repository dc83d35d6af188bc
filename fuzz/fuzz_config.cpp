// The configuration file: parse, save, parse again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/model/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto cfg = qb::parseConfig(text, error);
  if (!cfg) return 0;
  qb::applyConfigDefaults(*cfg);
  const auto saved = qb::serializeConfig(*cfg);
  if (!saved) return 0;  // a non-finite number: nothing is written
  auto again = qb::parseConfig(*saved, error);
  if (!again) __builtin_trap();
  qb::applyConfigDefaults(*again);
  if (qb::serializeConfig(*again) != saved) __builtin_trap();
  return 0;
}
