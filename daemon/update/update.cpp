#include "daemon/update/update.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/enforce/cutoff.h"
#include "daemon/model/status.h"
#include "daemon/probes/route.h"

namespace qb {
namespace {

// One dotted part as a signed 64-bit integer: 0 when malformed, clamped to
// the range when too large.
int64_t versionPart(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  int64_t v = 0;
  const auto [end, ec] =
      std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::vector<std::string_view> splitAt(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == s.npos ? s.npos : at - start));
    if (at == s.npos) return parts;
    start = at + 1;
  }
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool isHTTPS(std::string_view url) {
  return url.size() > 8 && sameKey(url.substr(0, 8), "https://");
}

void event(Daemon& d, const std::string& message) {
  std::unique_lock lock(d.mu);
  addEvent(d, message);
}

// Removes the working directory on every way out of the check.
class WorkDir {
 public:
  WorkDir(sys::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~WorkDir() {
    if (!path_.empty()) fs_.removeAll(path_);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  sys::FileSystem& fs_;
  std::string path_;
};

// The limit of the tools that extract, verify and copy a release; the
// menu-bar application's kill is quick whatever the release's size.
std::chrono::milliseconds installToolLimit(const sys::BuildSettings& settings) {
  const double sec = settings.installToolLimitSec;
  if (!(sec > 0)) return kDefaultInstallToolLimit;  // NaN included
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(sec, 86400.0) * 1000 + 0.5));
}
constexpr std::chrono::seconds kKillLimit{30};

// One deep, strict verification of the bundle (covering the service
// executable sealed inside it) against the team requirement. Decided by the
// tool's status alone: its text is partly the bundle's own.
bool verifyBundle(Daemon& d, const std::string& bundle) {
  const auto requirement = sys::teamRequirement(d.sys.settings().signingTeam);
  if (!requirement) return false;
  return d.sys.runner()
      .run("/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R=" + *requirement, bundle},
           std::nullopt, installToolLimit(d.sys.settings()))
      .succeeded();
}

// The version the bundle says it is: CFBundleShortVersionString of its
// Info.plist, which its signature seals. "" when it cannot be read.
std::string bundleVersion(sys::FileSystem& fs, const std::string& bundle) {
  const sys::ReadResult plist = fs.readFile(bundle + "/Contents/Info.plist");
  if (!plist.ok) return {};
  const std::string_view text = plist.data;
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  const size_t key = text.find(kKey);
  if (key == text.npos) return {};
  const size_t open = text.find_first_not_of(" \t\r\n", key + kKey.size());
  constexpr std::string_view kOpen = "<string>";
  if (open == text.npos || text.substr(open, kOpen.size()) != kOpen) return {};
  const size_t close = text.find("</string>", open + kOpen.size());
  if (close == text.npos) return {};
  return std::string(text.substr(open + kOpen.size(), close - open - kOpen.size()));
}

// A release found and not installed says why, in one event.
void refused(Daemon& d, const std::string& version, const std::string& why) {
  event(d, "Обновление " + version + " отклонено: " + why);
}

// Puts the verified bundle and its service executable in place as one
// pair, or leaves the installed pair as it was. Both are first copied
// beside the installed ones (a copy that fails or is killed half-way
// touches nothing installed), then swapped in by renames; a failed swap is
// rolled back. A new bundle without its service executable, or the other
// way round, would be a pair that was never released and tested together,
// and the next check retries anyway. True when the new pair is installed.
bool install(Daemon& d, const std::string& bundle, const std::string& newService) {
  auto& fs = d.sys.files();
  auto& runner = d.sys.runner();
  const auto limit = installToolLimit(d.sys.settings());
  const std::string installedBundle = d.paths().appBundle;
  const std::string installedService = d.paths().serviceExecutable;
  const std::string stagedBundle = installedBundle + ".new";
  const std::string oldBundle = installedBundle + ".old";
  const std::string stagedService = installedService + ".new";
  const auto discardStaged = [&] {
    fs.removeAll(stagedBundle);
    fs.removeAll(stagedService);
  };
  // Leftovers of an earlier attempt would be merged into.
  discardStaged();
  fs.removeAll(oldBundle);

  if (!runner.run("/usr/bin/ditto", {bundle, stagedBundle}, std::nullopt, limit).succeeded()) {
    discardStaged();
    return false;
  }
  // The copy keeps the team's signature that was just verified; signing it
  // anew would replace the app's identity with an ad-hoc one.
  runner.run("/usr/bin/xattr", {"-cr", stagedBundle}, std::nullopt, limit);
  if (!runner.run("/bin/cp", {newService, stagedService}, std::nullopt, limit).succeeded() ||
      !fs.chmod(stagedService, 0755)) {
    discardStaged();
    return false;
  }

  const bool hadBundle = fs.exists(installedBundle);
  if (hadBundle && !fs.rename(installedBundle, oldBundle)) {
    discardStaged();
    return false;
  }
  if (!fs.rename(stagedBundle, installedBundle)) {
    if (hadBundle) fs.rename(oldBundle, installedBundle);
    discardStaged();
    return false;
  }
  if (!fs.rename(stagedService, installedService)) {
    fs.rename(installedBundle, stagedBundle);
    if (hadBundle) fs.rename(oldBundle, installedBundle);
    discardStaged();
    return false;
  }
  // Stopped only now: launchd starts it again at once, and must find the
  // new bundle. The old one runs on from its renamed files until then.
  runner.run("/usr/bin/pkill", {"-9", "-f", "QuellBrandBar"}, std::nullopt, kKillLimit);
  fs.removeAll(oldBundle);
  return true;
}

}  // namespace

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  if (!candidate.empty() && candidate.front() == 'v') candidate.remove_prefix(1);
  if (!current.empty() && current.front() == 'v') current.remove_prefix(1);
  const auto a = splitAt(candidate, '.'), b = splitAt(current, '.');
  for (size_t i = 0; i < 3; ++i) {
    const int64_t x = i < a.size() ? versionPart(a[i]) : 0;
    const int64_t y = i < b.size() ? versionPart(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool archiveEntryNameIsSafe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (const char c : name) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  for (const std::string_view element : splitAt(name, '/')) {
    if (element == "..") return false;
  }
  return true;
}

bool archiveIsSafe(const std::vector<sys::ArchiveEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const sys::ArchiveEntry& e) {
    return (e.type == sys::ArchiveEntry::Type::File ||
            e.type == sys::ArchiveEntry::Type::Directory) &&
           archiveEntryNameIsSafe(e.name);
  });
}

bool extractedAsListed(const std::vector<sys::ArchiveEntry>& listed,
                       const std::vector<sys::ArchiveEntry>& found) {
  using Type = sys::ArchiveEntry::Type;
  const auto bare = [](std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    return std::string(name);
  };
  std::map<std::string, Type> expected;
  for (const sys::ArchiveEntry& e : listed) {
    const std::string name = bare(e.name);
    expected[name] = e.type;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      expected.try_emplace(name.substr(0, slash), Type::Directory);
    }
  }
  std::set<std::string> seen;
  for (const sys::ArchiveEntry& e : found) {
    if (e.type != Type::File && e.type != Type::Directory) return false;
    const auto it = expected.find(bare(e.name));
    if (it == expected.end() || it->second != e.type) return false;
    seen.insert(it->first);
  }
  return std::all_of(expected.begin(), expected.end(), [&](const auto& entry) {
    return entry.second != Type::File || seen.contains(entry.first);
  });
}

std::optional<ReleaseManifest> parseManifest(std::string_view body) {
  // The first JSON value of the body; what follows it is not looked at.
  nlohmann::ordered_json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const nlohmann::ordered_json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  ReleaseManifest m;
  for (const auto& [key, value] : doc.items()) {
    std::string* field = sameKey(key, "version")   ? &m.Version
                         : sameKey(key, "mac_zip") ? &m.MacZip
                                                   : nullptr;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  if (m.Version.empty() || m.MacZip.empty()) return std::nullopt;
  return m;
}

void checkAndApplyUpdate(Daemon& d, bool announce) {
  if (!d.paths().selfUpdates()) return;  // a package manager updates the service
  std::lock_guard one(d.updateMu);
  auto& http = d.sys.http();
  auto& fs = d.sys.files();
  auto& runner = d.sys.runner();

  sys::HttpRequest manifestReq;
  manifestReq.url = d.sys.settings().manifestUrl + "?t=" +
                    std::to_string(static_cast<int64_t>(std::floor(d.sys.clock().wallSeconds())));
  manifestReq.timeout = kManifestTimeout;
  manifestReq.maxBodyBytes = kManifestMaxBytes;
  manifestReq.followRedirects = true;
  manifestReq.httpsOnlyRedirects = true;
  if (!isHTTPS(manifestReq.url)) {
    // The manifest is only ever fetched over HTTPS.
    if (announce) event(d, "Проверка обновлений: сервер недоступен");
    return;
  }
  const sys::HttpResponse manifestRes = http.send(manifestReq);
  // A body over the cap is no answer, as one over the time limit.
  if (manifestRes.status == 0) {
    if (announce) event(d, "Проверка обновлений: сервер недоступен");
    return;
  }
  if (manifestRes.status != 200) return;
  const auto manifest = parseManifest(manifestRes.body);
  if (!manifest) return;
  if (!isNewerVersion(manifest->Version, kDaemonVersion)) {
    if (announce) event(d, std::string("Установлена последняя версия ") + kDaemonVersion);
    return;
  }
  event(d, "Найдено обновление " + manifest->Version + " (текущая " + kDaemonVersion +
               "), скачиваю...");

  const std::string& version = manifest->Version;
  WorkDir work(fs, fs.makeTempDir("qb-upd-"));
  if (work.path().empty()) {
    event(d, "Обновление " + version + ": нет рабочего каталога");
    return;
  }
  if (!isHTTPS(manifest->MacZip)) {
    refused(d, version, "архив не по HTTPS");
    return;
  }
  const std::string zip = work.path() + "/app.zip";
  const std::string ext = work.path() + "/ext";
  sys::HttpRequest archiveReq;
  archiveReq.url = manifest->MacZip + "?v=" + manifest->Version;
  archiveReq.timeout = kArchiveTimeout;
  archiveReq.maxBodyBytes = kArchiveMaxBytes;
  archiveReq.followRedirects = true;
  archiveReq.httpsOnlyRedirects = true;
  archiveReq.saveTo = zip;
  const sys::HttpResponse archive = http.send(archiveReq);
  if (archive.status != 200 || !fs.exists(zip)) {
    event(d, "Обновление " + version + ": архив не скачан");
    return;
  }

  // Nothing is written out of an archive that could write outside the
  // working directory, even before its signature can be checked.
  const auto entries = fs.listArchive(zip);
  if (!entries) {
    refused(d, version, "архив не читается");
    return;
  }
  if (!archiveIsSafe(*entries)) {
    refused(d, version, "в архиве недопустимые записи");
    return;
  }
  const auto limit = installToolLimit(d.sys.settings());
  if (!runner.run("/usr/bin/ditto", {"-xk", zip, ext}, std::nullopt, limit).succeeded()) {
    refused(d, version, "архив не распаковывается");
    return;
  }
  const std::string bundle = ext + "/ZARN QuellBrand.app";
  const std::string newService = bundle + "/Contents/Resources/quellbrandd";
  if (!fs.exists(newService)) {
    refused(d, version, "в пакете нет службы");
    return;
  }
  // The extractor's reading must be the listing's: a link or a file the
  // listing did not show means the two read the archive differently. The
  // tree sits in a directory only root can write, so what is checked here
  // is what codesign verifies and what is copied into place.
  const auto tree = fs.listTree(ext);
  if (!tree || !extractedAsListed(*entries, *tree)) {
    refused(d, version, "распакованное не совпадает с архивом");
    return;
  }
  if (!verifyBundle(d, bundle)) {
    refused(d, version, "подпись не прошла проверку");
    return;
  }
  // A genuine older release under a manifest that names a newer version
  // would roll the installation back: the sealed bundle's own version must
  // be the one announced, and newer than this one.
  const std::string sealed = bundleVersion(fs, bundle);
  if (sealed != version || !isNewerVersion(sealed, kDaemonVersion)) {
    refused(d, version,
            "версия пакета (" + (sealed.empty() ? std::string("?") : sealed) +
                ") не совпадает с объявленной или не новее текущей");
    return;
  }

  if (!install(d, bundle, newService)) {
    event(d, "Обновление " + version + ": не удалось установить");
    return;
  }
  event(d, "Обновление " + manifest->Version + " установлено, перезапуск...");
  // Nothing slow between the last release and the exit: a failing pass
  // waiting meanwhile must find the service stopping.
  fs.removeAll(work.path());
  // The last status of this process shows the state from before the
  // update: no later write may publish the release below.
  const auto noMoreStatus = writeFinalStatusFile(d);
  releaseForExit(d);
  d.sys.processes().exitProcess(0);
}

void startUpdateTask(Daemon& d) {
  if (!d.paths().selfUpdates()) return;
  std::thread([&d] {
    auto& clock = d.sys.clock();
    const auto seconds = [](double s) {
      return std::chrono::nanoseconds(static_cast<int64_t>(std::clamp(s, 0.0, 1e9) * 1e9));
    };
    const auto period =
        std::max(seconds(d.sys.settings().updatePeriodSec), std::chrono::nanoseconds(1));
    clock.sleepFor(seconds(d.sys.settings().updateFirstDelaySec));
    checkAndApplyUpdate(d, /*announce=*/false);
    // A ticker counted from the end of the first check: a tick that falls
    // due during a check is taken when it ends; further missed ticks are
    // dropped.
    MonoTime next = clock.monotonic() + period;
    for (;;) {
      const MonoTime now = clock.monotonic();
      if (now < next) clock.sleepFor(next - now);
      checkAndApplyUpdate(d, /*announce=*/false);
      next += period;
      if (const MonoTime after = clock.monotonic(); after >= next) {
        next += ((after - next) / period) * period;  // the tick due now stays, older ones go
      }
    }
  }).detach();
}

}  // namespace qb
