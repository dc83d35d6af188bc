// Self-update: the release manifest check and the in-place installation of
// a newer, verified release.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/model/daemon.h"

namespace qb {

inline constexpr std::chrono::milliseconds kManifestTimeout{8000};
inline constexpr std::chrono::milliseconds kArchiveTimeout{60000};
// The manifest is a few hundred bytes and a release a few tens of MiB: a
// body over these is refused as no answer, so that a hostile update host
// can neither exhaust the service's memory nor fill the disk.
inline constexpr uint64_t kManifestMaxBytes = 64 * 1024;
inline constexpr uint64_t kArchiveMaxBytes = uint64_t{512} * 1024 * 1024;
// When the build setting is unusable.
inline constexpr std::chrono::milliseconds kDefaultInstallToolLimit{300'000};

// True when `candidate` is a higher version than `current`: an optional
// leading "v", then up to three dotted signed decimal parts compared as
// numbers (missing or malformed parts count as 0).
bool isNewerVersion(std::string_view candidate, std::string_view current);

struct ReleaseManifest {
  std::string Version;
  std::string MacZip;
};
// The first JSON value of the body; nothing when it is not an object or
// either field is missing or empty.
std::optional<ReleaseManifest> parseManifest(std::string_view body);

// Whether extracting an entry of this name writes only inside the
// extraction directory: not empty, relative, with no ".." element, and
// with no backslash (some extractors take it for a separator) or control
// character.
bool archiveEntryNameIsSafe(std::string_view name);
// Whether every entry is a plain file or directory with a safe name: a
// symbolic or hard link could point a later entry, or the installed bundle,
// anywhere, and a device file is no part of a release.
bool archiveIsSafe(const std::vector<sys::ArchiveEntry>& entries);
// Whether the extracted tree `found` (listTree) holds exactly what the
// archive listed: each entry a plain file or directory the listing has,
// of the same type (a listed entry's parent directories count as listed),
// and every listed file there. Anything else was made by an extractor that
// read the archive otherwise than the listing did.
bool extractedAsListed(const std::vector<sys::ArchiveEntry>& listed,
                       const std::vector<sys::ArchiveEntry>& found);

// Checks the manifest and installs a newer release (Paths::appBundle and
// Paths::serviceExecutable); on a successful install ends the process with
// status 0. Never runs twice at the same time. Does nothing where the
// platform does not update itself (Paths::selfUpdates).
void checkAndApplyUpdate(Daemon& d, bool announce);

// The periodic task: first check after the first delay, then one per
// period counted from the end of the previous check. None where the
// platform does not update itself.
void startUpdateTask(Daemon& d);

}  // namespace qb
