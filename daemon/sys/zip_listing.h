// The entries of a zip archive, read by the service itself rather than by
// a library whose idea of an entry may differ from the extractor's: a
// link recorded under another host system ("version made by" Atari, BeOS,
// VMS...) is still a link, and an entry whose local header names another
// file than its central directory entry makes the archive unreadable.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/sys/system.h"

namespace qb::sys {

// The entries of the zip archive `bytes`, in central-directory order, with
// their types from the Unix mode whatever host wrote them (no mode: a
// directory by its trailing "/", else a file). Nothing when the archive is
// not a well-formed single-disk zip of at most 65,535 entries; when an
// entry is encrypted, its local header is missing or names it otherwise,
// or its data overlaps another's or the central directory; or when two
// entries carry the same name (ASCII letter case ignored, as the Mac's
// file system ignores it).
std::optional<std::vector<ArchiveEntry>> readZipListing(std::string_view bytes);

}  // namespace qb::sys
