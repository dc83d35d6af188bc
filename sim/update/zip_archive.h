// Zip archives built in memory, as the maker's release archives are: each
// entry stored uncompressed, with its Unix mode, so that an extraction on
// the simulated Mac gives back executables that still run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::sim {

struct ZipEntry {
  ZipEntry(std::string entryName, std::string entryData = {}, unsigned entryMode = 0644,
           std::uint32_t entryType = 0)
      : name(std::move(entryName)), data(std::move(entryData)), mode(entryMode), type(entryType) {}

  std::string name;  // "ZARN QuellBrand.app/Contents/Info.plist"; a directory ends in "/"
  std::string data;  // empty for a directory
  unsigned mode = 0644;
  // The Unix file type bits (0120000 a symbolic link, whose target is
  // `data`; 0020000 a character device); 0 for a file or, by its name, a
  // directory.
  std::uint32_t type = 0;
  // The host system in "version made by": 3 Unix; others (5 Atari ST,
  // 16 BeOS, 2 VMS) are read differently by different tools.
  std::uint8_t madeByHost = 3;
  // The name in the local header when it should differ from `name` (the
  // central directory's); empty: the same.
  std::string localName;
};

// The whole archive, entries in the given order.
std::string zipArchive(const std::vector<ZipEntry>& entries);

// The zip format's checksum (CRC-32, polynomial 0xEDB88320).
std::uint32_t zipCrc32(std::string_view data);

}  // namespace qb::sim
