#include "daemon/sys/zip_listing.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace qb::sys {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

uint32_t le(std::string_view b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

ArchiveEntry::Type typeOf(uint32_t externalAttributes, std::string_view name) {
  // The Unix mode sits in the high half whatever "version made by" says:
  // extractors honour it for several hosts, so a reader must too.
  switch ((externalAttributes >> 16) & 0170000) {
    case 0:
      return !name.empty() && name.back() == '/' ? ArchiveEntry::Type::Directory
                                                 : ArchiveEntry::Type::File;
    case 0100000:
      return !name.empty() && name.back() == '/' ? ArchiveEntry::Type::Other
                                                 : ArchiveEntry::Type::File;
    case 0040000:
      return ArchiveEntry::Type::Directory;
    case 0120000:
      return ArchiveEntry::Type::Symlink;
    default:
      return ArchiveEntry::Type::Other;
  }
}

std::string foldCase(std::string_view name) {
  std::string folded(name);
  if (!folded.empty() && folded.back() == '/') folded.pop_back();
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

}  // namespace

std::optional<std::vector<ArchiveEntry>> readZipListing(std::string_view bytes) {
  if (bytes.size() < kEndSize) return std::nullopt;
  // The end record is the last thing in the file: its comment runs to the
  // end, so the search goes back at most the longest comment.
  size_t end = std::string_view::npos;
  const size_t lowest = bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
  for (size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    if (le(bytes, at, 4) == kEndSignature &&
        at + kEndSize + le(bytes, at + 20, 2) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  const uint32_t disk = le(bytes, end + 4, 2), centralDisk = le(bytes, end + 6, 2);
  const uint32_t onDisk = le(bytes, end + 8, 2), count = le(bytes, end + 10, 2);
  const uint64_t centralSize = le(bytes, end + 12, 4), centralStart = le(bytes, end + 16, 4);
  // Multi-disk and zip64 archives are not what a release is.
  if (disk != 0 || centralDisk != 0 || onDisk != count || count == 0xFFFF ||
      centralSize == 0xFFFFFFFF || centralStart == 0xFFFFFFFF || centralStart + centralSize > end) {
    return std::nullopt;
  }

  std::vector<ArchiveEntry> entries;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // each entry's local header and data
  std::set<std::string> names;
  size_t at = centralStart;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + kCentralSize > centralStart + centralSize || le(bytes, at, 4) != kCentralSignature) {
      return std::nullopt;
    }
    const uint32_t flags = le(bytes, at + 8, 2), method = le(bytes, at + 10, 2);
    const uint64_t packed = le(bytes, at + 20, 4);
    const size_t nameLength = le(bytes, at + 28, 2);
    const size_t skip = nameLength + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    const uint32_t external = le(bytes, at + 38, 4);
    const uint64_t local = le(bytes, at + 42, 4);
    if (at + kCentralSize + skip > centralStart + centralSize) return std::nullopt;
    const std::string_view name = bytes.substr(at + kCentralSize, nameLength);
    if ((flags & 1) != 0 || packed == 0xFFFFFFFF || local == 0xFFFFFFFF) return std::nullopt;

    // The local header is what a streaming extractor reads: it must name
    // the same file, the same way, as the central directory.
    if (local + kLocalSize > centralStart || le(bytes, local, 4) != kLocalSignature ||
        le(bytes, local + 8, 2) != method) {
      return std::nullopt;
    }
    const size_t localName = le(bytes, local + 26, 2), localExtra = le(bytes, local + 28, 2);
    const uint64_t dataEnd = local + kLocalSize + localName + localExtra + packed;
    if (dataEnd > centralStart || bytes.substr(local + kLocalSize, localName) != name) {
      return std::nullopt;
    }
    if (!names.insert(foldCase(name)).second) return std::nullopt;
    spans.emplace_back(local, dataEnd);
    entries.push_back({std::string(name), typeOf(external, name)});
    at += kCentralSize + skip;
  }
  // No two entries share bytes: one stored file read as two would make
  // the listing and the extraction disagree again.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return std::nullopt;
  }
  return entries;
}

}  // namespace qb::sys
