#include "sim/update/release.h"

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/update/zip_archive.h"

namespace qb::sim {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>QuellBrandBar</string>
	<key>CFBundleIdentifier</key>
	<string>IDENTIFIER</string>
	<key>CFBundleName</key>
	<string>ZARN QuellBrand</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>VERSION</string>
	<key>CFBundleVersion</key>
	<string>VERSION</string>
	<key>LSMinimumSystemVersion</key>
	<string>12.0</string>
	<key>LSUIElement</key>
	<true/>
</dict>
</plist>
)";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string infoPlist(std::string_view version, std::string_view identifier = kBundleIdentifier) {
  return replaceAll(replaceAll(std::string(kInfoPlist), "VERSION", version), "IDENTIFIER",
                    identifier);
}

constexpr std::string_view kForeignService = "#!/bin/sh\necho 'not from the maker'\n";

std::string menuBarExecutable(std::string_view version) {
  return "#!/bin/sh\n# QuellBrandBar " + std::string(version) + " (simulated release)\nexit 0\n";
}

}  // namespace

std::string serviceExecutable(std::string_view version) {
  return "#!/bin/sh\n# quellbrandd " + std::string(version) +
         " (simulated release)\necho 'quellbrandd " + std::string(version) + "'\n";
}

ReleaseBundle::ReleaseBundle(std::string version) : version_(std::move(version)) {
  put(std::string(kBundleInfoPlist), infoPlist(version_));
  put(std::string(kBundleMenuBarExecutable), menuBarExecutable(version_), 0755);
  put(std::string(kBundleServiceExecutable), serviceExecutable(version_), 0755);
  put(std::string(kBundleConfig), "{\n  \"recovery_stability_sec\": 12\n}\n");
}

std::optional<ReleaseBundle> ReleaseBundle::read(const fs::path& dir, std::string version) {
  ReleaseBundle bundle(std::move(version));
  bundle.files_.clear();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return std::nullopt;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    bundle.put(it->path().lexically_relative(dir).generic_string(), std::move(data),
               static_cast<unsigned>(st.permissions()) & 07777);
  }
  return bundle;
}

std::string ReleaseBundle::file(std::string_view path) const {
  const auto it = files_.find(std::string(path));
  return it == files_.end() ? "" : it->second.data;
}

ReleaseBundle& ReleaseBundle::put(const std::string& path, std::string data, unsigned mode) {
  files_[path] = BundleFile{std::move(data), mode};
  return *this;
}

ReleaseBundle& ReleaseBundle::remove(const std::string& path) {
  files_.erase(path);
  return *this;
}

ReleaseBundle& ReleaseBundle::sign(std::string_view team, std::string_view identifier) {
  CodeSeal seal;
  seal.identifier = std::string(identifier);
  seal.executable = std::string(kBundleMenuBarExecutable);
  seal.teamIdentifier = std::string(team);
  for (const auto& [path, f] : files_) {
    if (path.starts_with(std::string(kSignatureDir) + "/")) continue;
    seal.files[path] = contentDigest(f.data);
  }
  if (!seal.adHoc()) seal.issuerSignature = expectedIssuerSignature(seal);
  return put(std::string(kSealFile), sealText(seal));
}

std::optional<CodeSeal> ReleaseBundle::seal() const {
  const auto it = files_.find(std::string(kSealFile));
  if (it == files_.end()) return std::nullopt;
  return parseSeal(it->second.data);
}

std::string ReleaseBundle::zip(std::string_view top) const {
  return zipArchive(zipEntries(top));
}

std::vector<ZipEntry> ReleaseBundle::zipEntries(std::string_view top) const {
  // Every directory on the way to each file gets an entry of its own, as
  // the Mac's archiver writes them.
  std::set<std::string> directories;
  const auto addParents = [&directories](std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      directories.insert(std::string(path.substr(0, slash + 1)));
    }
  };
  const std::string prefix = std::string(top) + "/";
  std::vector<ZipEntry> entries;
  for (const auto& [path, f] : files_) addParents(prefix + path);
  for (const std::string& dir : directories) entries.push_back(ZipEntry{dir, "", 0755});
  for (const auto& [path, f] : files_) entries.push_back(ZipEntry{prefix + path, f.data, f.mode});
  return entries;
}

bool ReleaseBundle::writeTo(const fs::path& dir) const {
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (const auto& [path, f] : files_) {
    const fs::path file = dir / path;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << f.data;
    if (!out.flush()) return false;
    out.close();
    fs::permissions(file, static_cast<fs::perms>(f.mode), ec);
    if (ec) return false;
  }
  return true;
}

std::string releaseArchive(std::string_view version, std::string_view team, ReleaseFlaw flaw) {
  ReleaseBundle bundle{std::string(version)};
  switch (flaw) {
    case ReleaseFlaw::None:
      return bundle.sign(team).zip();
    case ReleaseFlaw::NoBundleAtTop:
      return bundle.sign(team).zip("QuellBrand-" + std::string(version) + "/" +
                                   std::string(kBundleName));
    case ReleaseFlaw::NoServiceExecutable:
      return bundle.remove(std::string(kBundleServiceExecutable)).sign(team).zip();
    case ReleaseFlaw::WrongTeam:
      return bundle.sign("WR0NGTEAM1").zip();
    case ReleaseFlaw::OtherAppOfOurTeam:
      return bundle.put(std::string(kBundleInfoPlist), infoPlist(version, "com.vederidarovo.other"))
          .sign(team, "com.vederidarovo.other")
          .zip();
    case ReleaseFlaw::AdHoc:
      return bundle.sign("").zip();
    case ReleaseFlaw::Unsigned:
      return bundle.zip();
    case ReleaseFlaw::Tampered:
      return bundle.sign(team)
          .put(std::string(kBundleServiceExecutable), std::string(kForeignService), 0755)
          .zip();
    case ReleaseFlaw::InjectedIdentifier: {
      // An identifier that, printed by "codesign -d", reads as a team line.
      const std::string identifier = "com.evil.x\nTeamIdentifier=" + std::string(team);
      return bundle.put(std::string(kBundleInfoPlist), infoPlist(version, identifier))
          .put(std::string(kBundleServiceExecutable), std::string(kForeignService), 0755)
          .sign("", identifier)
          .zip();
    }
    case ReleaseFlaw::ForgedTeamSeal: {
      // Foreign files sealed under our team's name, with the issuer's
      // signature lifted from a genuine release.
      const auto genuine = ReleaseBundle(std::string(version)).sign(team).seal();
      bundle.put(std::string(kBundleServiceExecutable), std::string(kForeignService), 0755)
          .sign("");
      CodeSeal forged = *bundle.seal();
      forged.teamIdentifier = std::string(team);
      forged.issuerSignature = genuine->issuerSignature;
      return bundle.put(std::string(kSealFile), sealText(forged)).zip();
    }
    case ReleaseFlaw::ParentPathEntry:
    case ReleaseFlaw::AbsolutePathEntry:
    case ReleaseFlaw::WriteThroughLink:
    case ReleaseFlaw::DeviceEntry: {
      auto entries = bundle.sign(team).zipEntries();
      if (flaw == ReleaseFlaw::ParentPathEntry) {
        entries.push_back(ZipEntry{"../../evil", "#!/bin/sh\necho pwned\n", 0755});
      } else if (flaw == ReleaseFlaw::AbsolutePathEntry) {
        entries.push_back(ZipEntry{"/abs/evil", "#!/bin/sh\necho pwned\n", 0755});
      } else if (flaw == ReleaseFlaw::WriteThroughLink) {
        // From /tmp/qb-upd-W/ext, three levels up is the root.
        entries.push_back(ZipEntry{"qb-link", "../../../Library", 0755, 0120000});
        entries.push_back(ZipEntry{"qb-link/evil.plist", "<plist/>\n", 0644});
      } else {
        entries.push_back(
            ZipEntry{std::string(kBundleName) + "/Contents/Resources/tty", "", 0666, 0020000});
      }
      return zipArchive(entries);
    }
    case ReleaseFlaw::ResourcesLinkedToLibrary:
    case ReleaseFlaw::ResourcesLinkMadeOnAtari: {
      std::vector<ZipEntry> entries;
      const std::string resources = std::string(kBundleName) + "/Contents/Resources";
      for (ZipEntry& e : bundle.sign(team).zipEntries()) {
        if (!e.name.starts_with(resources + "/")) entries.push_back(std::move(e));
      }
      entries.push_back(ZipEntry{resources, "/Library", 0755, 0120000});
      if (flaw == ReleaseFlaw::ResourcesLinkMadeOnAtari) entries.back().madeByHost = 5;
      return zipArchive(entries);
    }
    case ReleaseFlaw::BundleLinkMadeOnBeOS: {
      ZipEntry link{std::string(kBundleName), "/Applications/" + std::string(kBundleName), 0755,
                    0120000};
      link.madeByHost = 16;
      return zipArchive({link});
    }
    case ReleaseFlaw::LocalNameDiffers: {
      auto entries = bundle.sign(team).zipEntries();
      for (ZipEntry& e : entries) {
        if (e.name.ends_with("/quellbrandd")) e.localName = e.name + "-decoy";
      }
      return zipArchive(entries);
    }
    case ReleaseFlaw::NotAZip:
      return "<html><body>This is not the release you are looking for.</body></html>\n";
    case ReleaseFlaw::Truncated: {
      const std::string whole = bundle.sign(team).zip();
      return whole.substr(0, whole.size() / 2);
    }
  }
  return "";
}

std::string_view flawName(ReleaseFlaw flaw) {
  switch (flaw) {
    case ReleaseFlaw::ResourcesLinkMadeOnAtari:
      return "ResourcesLinkMadeOnAtari";
    case ReleaseFlaw::BundleLinkMadeOnBeOS:
      return "BundleLinkMadeOnBeOS";
    case ReleaseFlaw::LocalNameDiffers:
      return "LocalNameDiffers";
    case ReleaseFlaw::None:
      return "None";
    case ReleaseFlaw::NoBundleAtTop:
      return "NoBundleAtTop";
    case ReleaseFlaw::NoServiceExecutable:
      return "NoServiceExecutable";
    case ReleaseFlaw::WrongTeam:
      return "WrongTeam";
    case ReleaseFlaw::OtherAppOfOurTeam:
      return "OtherAppOfOurTeam";
    case ReleaseFlaw::AdHoc:
      return "AdHoc";
    case ReleaseFlaw::Unsigned:
      return "Unsigned";
    case ReleaseFlaw::Tampered:
      return "Tampered";
    case ReleaseFlaw::NotAZip:
      return "NotAZip";
    case ReleaseFlaw::Truncated:
      return "Truncated";
    case ReleaseFlaw::InjectedIdentifier:
      return "InjectedIdentifier";
    case ReleaseFlaw::ForgedTeamSeal:
      return "ForgedTeamSeal";
    case ReleaseFlaw::ParentPathEntry:
      return "ParentPathEntry";
    case ReleaseFlaw::AbsolutePathEntry:
      return "AbsolutePathEntry";
    case ReleaseFlaw::ResourcesLinkedToLibrary:
      return "ResourcesLinkedToLibrary";
    case ReleaseFlaw::WriteThroughLink:
      return "WriteThroughLink";
    case ReleaseFlaw::DeviceEntry:
      return "DeviceEntry";
  }
  return "?";
}

PublishedRelease readPublishedRelease(const fs::path& dir, std::string_view version) {
  PublishedRelease r;
  const std::string zip = "ZARN-QuellBrand-" + std::string(version) + ".zip";
  std::ifstream manifest(dir / "version.json");
  std::ifstream archive(dir / zip, std::ios::binary);
  if (!manifest || !archive) {
    r.error = "no release " + std::string(version) + " in " + dir.string() +
              ": run scripts/release " + std::string(version) + " --out " + dir.string();
    return r;
  }
  const auto doc = nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
    r.version = doc["version"].get<std::string>();
  }
  r.archive.assign(std::istreambuf_iterator<char>(archive), std::istreambuf_iterator<char>());
  if (r.version != version || r.archive.empty()) r.error = "an unusable release in " + dir.string();
  return r;
}

std::string manifestBody(std::string_view version, std::string_view macZip) {
  return nlohmann::json{{"version", version}, {"mac_zip", macZip}}.dump();
}

}  // namespace qb::sim
