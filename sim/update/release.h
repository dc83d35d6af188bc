// The maker's releases, built at test time: the application bundle
// "ZARN QuellBrand.app" as files in memory, its simulated code signature,
// and the zip archive that the release manifest names, in a good shape or
// with one of the flaws that the service's installer must refuse.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"
#include "sim/update/code_seal.h"
#include "sim/update/zip_archive.h"

namespace qb::sim {

inline constexpr std::string_view kBundleName = "ZARN QuellBrand.app";
// Paths inside the bundle.
inline constexpr std::string_view kBundleInfoPlist = "Contents/Info.plist";
inline constexpr std::string_view kBundleMenuBarExecutable = "Contents/MacOS/QuellBrandBar";
inline constexpr std::string_view kBundleServiceExecutable = "Contents/Resources/quellbrandd";
inline constexpr std::string_view kBundleConfig = "Contents/Resources/config.json";

// The signing team of the maker's releases: the build's own, which is also
// what scripts/release signs with.
inline constexpr const char* kReleaseTeam = kReleaseSigningTeam;

struct BundleFile {
  std::string data;
  unsigned mode = 0644;
};

class ReleaseBundle {
 public:
  // The bundle of release `version`, unsigned: Info.plist, the menu-bar
  // application's executable, the service executable (serviceExecutable())
  // and the initial config.json.
  explicit ReleaseBundle(std::string version);
  // The bundle as built at the host directory `dir` (files with their
  // modes, signature included), for release `version`. None when it cannot
  // be read whole or holds anything but directories and plain files.
  static std::optional<ReleaseBundle> read(const std::filesystem::path& dir, std::string version);

  const std::string& version() const { return version_; }
  // Every file by its path inside the bundle, the signature included.
  const std::map<std::string, BundleFile>& files() const { return files_; }
  // The contents of a file; "" when there is none.
  std::string file(std::string_view path) const;

  ReleaseBundle& put(const std::string& path, std::string data, unsigned mode = 0644);
  ReleaseBundle& remove(const std::string& path);
  // Seals every file present now, for `team` with the simulated Apple
  // authority's signature, or ad hoc when `team` is "". A file put or
  // removed afterwards breaks the seal.
  ReleaseBundle& sign(std::string_view team, std::string_view identifier = kBundleIdentifier);
  std::optional<CodeSeal> seal() const;

  // The release archive, with the bundle at `top` inside it: directories
  // first, then files, in byte order of their names.
  std::string zip(std::string_view top = kBundleName) const;
  // Its entries, in that order.
  std::vector<ZipEntry> zipEntries(std::string_view top = kBundleName) const;
  // Writes the bundle into the host directory `dir`, replacing whatever was
  // there; modes included. False when something could not be written.
  bool writeTo(const std::filesystem::path& dir) const;

 private:
  std::string version_;
  std::map<std::string, BundleFile> files_;
};

// The service executable of a release: a small script that names its
// version, so that the installed one tells which release put it there.
std::string serviceExecutable(std::string_view version);

// What can be wrong with a release archive.
enum class ReleaseFlaw {
  None,
  NoBundleAtTop,        // the bundle sits one directory down ("QuellBrand-V/...")
  NoServiceExecutable,  // signed, but without Contents/Resources/quellbrandd
  WrongTeam,            // signed by another team
  OtherAppOfOurTeam,    // signed by our team, as another application
  AdHoc,                // signed ad hoc: verifies, carries no team
  Unsigned,             // no signature at all
  Tampered,             // the service executable changed after signing
  NotAZip,              // not an archive at all
  Truncated,            // the first half of a good archive
  // Ad hoc, with foreign code, and a CFBundleIdentifier whose second line
  // reads "TeamIdentifier=" and the team.
  InjectedIdentifier,
  // Foreign code sealed under the team's name with a signature lifted from
  // a genuine release: not issued by the authority.
  ForgedTeamSeal,
  // A genuine, signed bundle, and beside it in the archive an entry that
  // an extractor could write outside its directory:
  ParentPathEntry,    // "../../evil"
  AbsolutePathEntry,  // "/abs/evil"
  // "ZARN QuellBrand.app/Contents/Resources" a symbolic link to "/Library"
  // (the bundle's resources left out).
  ResourcesLinkedToLibrary,
  // "qb-link", a symbolic link to the world's /Library by a relative path,
  // then "qb-link/evil.plist" written through it.
  WriteThroughLink,
  DeviceEntry,  // "ZARN QuellBrand.app/Contents/Resources/tty", a character device
  // ResourcesLinkedToLibrary with "version made by" Atari ST: a listing
  // that trusts the mode bits only from Unix hosts takes the link for a
  // file, while Info-ZIP's unzip makes it a link.
  ResourcesLinkMadeOnAtari,
  // The bundle itself a link, made on BeOS, to the installed bundle.
  BundleLinkMadeOnBeOS,
  // The service executable's local header names another file than its
  // central directory entry.
  LocalNameDiffers,
};

// The archive of release `version` signed by `team`, with `flaw`.
std::string releaseArchive(std::string_view version, std::string_view team = kReleaseTeam,
                           ReleaseFlaw flaw = ReleaseFlaw::None);

// A name for test output: "NoBundleAtTop", ...
std::string_view flawName(ReleaseFlaw flaw);

// A release as scripts/release publishes it: the archive
// DIR/ZARN-QuellBrand-VERSION.zip and the manifest DIR/version.json.
struct PublishedRelease {
  std::string version;  // the manifest's "version"
  std::string archive;  // the zip's bytes
  std::string error;    // why it could not be read, with what to run; "" when it was
};
PublishedRelease readPublishedRelease(const std::filesystem::path& dir, std::string_view version);

// The release manifest's body: {"version":VERSION,"mac_zip":URL}.
std::string manifestBody(std::string_view version, std::string_view macZip);

}  // namespace qb::sim
