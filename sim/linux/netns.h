// Network namespaces for tests that run the Linux service on the real
// kernel: named namespaces made and always removed again, commands and
// threads inside them, and programs started in them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qb::netns {

struct CommandOutput {
  int status = -1;  // exit status; 128 + signal number when a signal ended it
  std::string out;  // standard output and standard error together
};

// Runs a program (searched in PATH) with `args`, without a shell, feeding
// `input` on its standard input.
CommandOutput run(const std::vector<std::string>& argv, const std::string& input = "");

// Why the namespace tests cannot run here ("" when they can): they need
// root, `ip` and `nft`.
std::string unavailableReason();

// A fresh name "qbl-<this process's id>-<n>-<role>", unique on the machine
// for the life of this process.
std::string uniqueNamespaceName(std::string_view role);

// Removes the namespaces that earlier test processes, now gone, left
// behind (they crashed before their destructors ran). Namespaces of
// processes that still run are left alone.
void removeLeftoverNamespaces();

// A named network namespace ("ip netns add"), deleted with every interface
// in it when the object ends ("ip netns del"; processes still inside keep
// it alive until they end).
class NetNamespace {
 public:
  explicit NetNamespace(std::string name);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "/run/netns/NAME": what setns(2) opens.
  std::filesystem::path handle() const { return "/run/netns/" + name_; }

  // `ip -n NAME ARGS...`
  CommandOutput ip(const std::vector<std::string>& args) const;
  // Any program inside: `ip netns exec NAME ARGV...`
  CommandOutput exec(const std::vector<std::string>& argv, const std::string& input = "") const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A thread that lives in a network namespace and runs the tasks given to
// it there. Sockets take the namespace of the thread that creates them, and
// threads that of the thread that starts them: a server made by a task
// listens inside, and so do the threads it starts. Everything that opens a
// socket (constructors, reopening a server) must therefore go through run().
class NetnsThread {
 public:
  explicit NetnsThread(const NetNamespace& ns);
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // False when the thread could not enter the namespace (tasks then do not
  // run).
  bool ok() const { return ok_; }
  // Runs `task` on the thread and waits for it; false when it did not run.
  bool run(const std::function<void()>& task);

 private:
  void loop(std::string handle);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool entered_ = false;
  bool ok_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

struct SpawnOptions {
  // Standard output and error of the program, appended; none: /dev/null.
  std::optional<std::filesystem::path> outputFile;
};

// Starts `argv` (argv[0] an absolute path) inside the namespace, as a child
// of this process that is killed when the thread that started it ends (so
// a test that dies leaves nothing running). -1 when it could not start.
pid_t spawnIn(const NetNamespace& ns, const std::vector<std::string>& argv,
              const SpawnOptions& options = {});

// The state letter of a process from /proc/PID/stat ('S', 'R', 'T', 'Z',
// ...); '\0' when there is none.
char processState(pid_t pid);

}  // namespace qb::netns
