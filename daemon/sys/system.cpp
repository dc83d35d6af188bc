/*
 * Holds what System implementations share: an atomic file write built on the FileSystem interface,
 * the text of the code requirement, the production settings, and default bodies for the optional
 * services. Those defaults answer as if the service were absent, with an empty result or an object
 * that refuses, so an implementation overrides only what it can provide.
 */
#include "daemon/sys/system.h"

#include "common/version.h"

namespace qb::sys {

std::string parentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/x" the slash is at 0 and the part before it would be empty, hence the special case;
  // "/a/b" gives "/a".
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool writeFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                     Durability durability) {
  // The temporary file sits beside the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  const bool synced = durability == Durability::Synced;
  // Without the sync before the rename a file system may put the new name
  // on the disk before the data: an empty file after a power loss.
  if (!(synced ? fs.writeFileSynced(tmp, data, mode) : fs.writeFile(tmp, data, mode))) return false;
  fs.chmod(tmp, mode);  // the creation mode is filtered by the umask
  if (!fs.rename(tmp, path)) return false;
  if (synced) fs.syncDirectory(parentDirectory(path));
  return true;
}

std::optional<std::string> FileSystem::readLink(const std::string&) {
  return std::nullopt;
}

std::string FileSystem::makeTempDir(const std::string&) {
  return {};
}

std::optional<std::vector<ArchiveEntry>> FileSystem::listArchive(const std::string&) {
  return std::nullopt;
}

std::optional<std::vector<ArchiveEntry>> FileSystem::listTree(const std::string&) {
  return std::nullopt;
}

namespace {

class NoLocalSockets : public LocalSockets {
 public:
  std::unique_ptr<LocalListener> listen(const std::string&, std::string& error) override {
    error = "local sockets are not available";
    return nullptr;
  }
};

}  // namespace

LocalSockets& System::sockets() {
  // Built once, on first use, and shared by every System without its own sockets; it has no
  // fields, so sharing needs no lock.
  static NoLocalSockets none;
  return none;
}

namespace {

class NoCodeIdentity : public CodeIdentity {
 public:
  bool peerRunsApp(const Peer&, const std::string&) override { return false; }
  bool peerIsSignedApp(const Peer&, const std::string&, const std::string&) override {
    return false;
  }
};

}  // namespace

CodeIdentity& System::code() {
  static NoCodeIdentity none;
  return none;
}

namespace {

class NoRouteEvents : public RouteEvents {
 public:
  std::unique_ptr<RoutingSocket> open(std::string& error) override {
    error = "routing messages are not available";
    return nullptr;
  }
};

}  // namespace

RouteEvents& System::routeEvents() {
  static NoRouteEvents none;
  return none;
}

std::optional<std::string> teamRequirement(std::string_view team) {
  // The loop below would let an empty team through.
  if (team.empty()) return std::nullopt;
  for (char c : team) {
    // The team ends up between quotes in the requirement, so a quote or space in it could change
    // the expression: "AB12" passes, "ab12" does not.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return "identifier \"" + std::string(kBundleIdentifier) +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team) +
         "\"";
}

// installToolLimitSec is not assigned here and keeps its default of 300 seconds.
BuildSettings builtinSettings() {
  BuildSettings s;
  s.ipEchoUrls = {"https://api.ipify.org", "https://ipv4.icanhazip.com"};
  s.traceUrl = "https://claude.ai/cdn-cgi/trace";
  s.ipinfoUrl = "http://ip-api.com/json/";
  s.manifestUrl = "https://vederidarovo.com/help/quellbrand/version.json";
  s.caFile = "";
  s.signingTeam = kReleaseSigningTeam;
  s.makerSite = "https://vederidarovo.com";
  s.updateFirstDelaySec = 20;
  s.updatePeriodSec = 1800;
  return s;
}

}  // namespace qb::sys
