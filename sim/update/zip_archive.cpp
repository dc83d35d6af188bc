#include "sim/update/zip_archive.h"

#include <array>

namespace qb::sim {
namespace {

// Every entry carries the same time, 16 December 2025 10:00:00, in the
// format's MS-DOS fields.
constexpr std::uint16_t kDosTime = 10 << 11;
constexpr std::uint16_t kDosDate = ((2025 - 1980) << 9) | (12 << 5) | 16;

constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFormatVersion = 30;  // "version made by"'s low byte: 3.0
constexpr std::uint32_t kUnixFile = 0100000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kDosDirectoryFlag = 0x10;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::uint32_t zipCrc32(std::string_view data) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFU;
}

std::string zipArchive(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ZipEntry& e : entries) {
    const bool isDirectory = e.name.ends_with('/');
    const std::uint32_t crc = zipCrc32(e.data);
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto nameSize = static_cast<std::uint16_t>(e.name.size());
    const std::string& localName = e.localName.empty() ? e.name : e.localName;
    const auto offset = static_cast<std::uint32_t>(archive.size());

    put32(archive, 0x04034b50);  // local file header
    put16(archive, kVersionNeeded);
    put16(archive, kUtf8Names);
    put16(archive, 0);  // stored
    put16(archive, kDosTime);
    put16(archive, kDosDate);
    put32(archive, crc);
    put32(archive, size);
    put32(archive, size);
    put16(archive, static_cast<std::uint16_t>(localName.size()));
    put16(archive, 0);  // no extra field
    archive += localName;
    archive += e.data;

    const std::uint32_t type = e.type != 0 ? e.type : isDirectory ? kUnixDirectory : kUnixFile;
    const std::uint32_t unixMode = type | (e.mode & 07777);
    put32(directory, 0x02014b50);  // central directory header
    put16(directory, static_cast<std::uint16_t>((e.madeByHost << 8) | kFormatVersion));
    put16(directory, kVersionNeeded);
    put16(directory, kUtf8Names);
    put16(directory, 0);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, nameSize);
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, (unixMode << 16) | (isDirectory ? kDosDirectoryFlag : 0));
    put32(directory, offset);
    directory += e.name;
  }
  const auto directoryOffset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  const auto count = static_cast<std::uint16_t>(entries.size());
  put32(archive, 0x06054b50);  // end of central directory
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count);
  put16(archive, count);
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directoryOffset);
  put16(archive, 0);  // comment
  return archive;
}

}  // namespace qb::sim
