// Fake /usr/sbin/lsof: answers the one question the service asks, who
// listens on a loopback TCP port,
//
//   lsof -nP -iTCP:PORT -sTCP:LISTEN -F u
//
// with the REAL listening sockets of this machine (from /proc/net/tcp and
// /proc/net/tcp6), in lsof's field format: for every process holding such
// a socket, "p" and its id, then "u" and the socket's owner uid. As the
// real tool, it exits 1 when nothing matched. A listener whose process
// cannot be found (it exits meanwhile) is listed under process id 0.
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "daemon/platform/listeners.h"
#include "sim/tools/tool.h"

namespace qb::sim::tools {
namespace {

constexpr std::string_view kUsage =
    "lsof 4.91\n"
    " usage: [-?abhKlnNoOPRtUvVX] [+|-c c] [+|-d s] [+D D] [+|-E] [+|-e s] [+|-f[gG]]\n"
    " [-F [f]] [-g [s]] [-i [i]] [-k k] [+|-L [l]] [+m [m]] [+|-M] [-o [o]] [-p s]\n"
    " [+|-r [t]] [-s [p:s]] [-S [t]] [-T [t]] [-u s] [+|-w] [-x [fl]] [--] [names]\n";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// socket inode -> the first process holding it.
std::map<std::uint64_t, int> socketOwners() {
  std::map<std::uint64_t, int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string name = entry->d_name;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    const std::string fdDir = "/proc/" + name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      char target[64] = {};
      const std::string link = fdDir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string_view t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      std::uint64_t inode = 0;
      std::from_chars(t.data() + 8, t.data() + t.size() - 1, inode);
      out.emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

int lsof(const ToolCall& call) {
  const auto& a = call.args;
  int port = 0;
  const bool asked = a.size() == 5 && a[0] == "-nP" && a[1].starts_with("-iTCP:") &&
                     a[2] == "-sTCP:LISTEN" && a[3] == "-F" && a[4] == "u";
  if (asked) {
    const std::string_view p = std::string_view(a[1]).substr(6);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) port = 0;
  }
  if (port == 0) return rejectArguments(call, kUsage);

  std::map<int, std::vector<unsigned>> byProcess;
  std::map<std::uint64_t, int> owners;
  bool ownersRead = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto& l : platform::parseLoopbackListeners(readWhole(table), port)) {
      if (!ownersRead) {
        owners = socketOwners();
        ownersRead = true;
      }
      const auto it = owners.find(l.inode);
      byProcess[it == owners.end() ? 0 : it->second].push_back(l.uid);
    }
  }
  for (const auto& [pid, uids] : byProcess) {
    call.out << "p" << pid << "\n";
    for (unsigned uid : uids) call.out << "u" << uid << "\n";
  }
  return byProcess.empty() ? 1 : 0;
}

[[maybe_unused]] const bool registered = registerTool("lsof", lsof);

}  // namespace
}  // namespace qb::sim::tools
