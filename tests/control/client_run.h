// Running a client program of the product (the CLI, the application) from
// a test, as root or as another user, with its output kept.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world/world.h"

namespace qb::sim {

struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In a forked child, before anything else: no supplementary groups, then
// the group, then the user. Only system calls: the parent has threads.
inline void becomeUser(uid_t uid) {
  if (uid == 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
      ::setuid(uid) != 0 || ::getuid() != uid) {
    ::_exit(120);
  }
}

// Runs `program` with `args` as `uid` (0: as root), standard input from
// /dev/null, its output in files of `outputDir`.
inline ClientRun runAs(uid_t uid, const std::filesystem::path& outputDir,
                       const std::string& program, std::vector<std::string> args) {
  const std::string out = (outputDir / "client.out").string();
  const std::string err = (outputDir / "client.err").string();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ClientRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(124);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0) ::_exit(125);
    becomeUser(uid);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) run.status = WEXITSTATUS(st);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// The same with the output in the world's own directory.
inline ClientRun runAs(uid_t uid, const World& world, const std::string& program,
                       std::vector<std::string> args) {
  return runAs(uid, world.simDir(), program, std::move(args));
}

}  // namespace qb::sim
