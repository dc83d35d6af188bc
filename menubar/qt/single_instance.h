// One tray application per user. A second launch hands itself to the
// running one, which treats it as the Mac treats re-launching a running
// application (the window comes to the front, "reopen" is logged), and
// ends; autostart and a click in the desktop's menu never leave two tray
// icons behind.
//
// The lock and the socket live in a directory that is the user's own and
// closed to everybody else (the XDG runtime directory), so another user can
// neither take the place nor send a reopen. The lock is flock(2) on an open
// file: the kernel lets go of it when its holder ends, however it ends, so
// a crashed instance never stops the next launch.
#pragma once

#include <QLocalServer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qb::menubar::qt {

class SingleInstance {
 public:
  enum class Claim {
    kFirst,       // this process is the one instance; listen() next
    kHandedOver,  // the running instance was told; this process ends
    kUnanswered,  // an instance holds the lock but did not take the hand-over
    kUnguarded,   // the directory is unsafe or unusable: run, without the guard
  };

  // `directory` holds "quellbrandbar.lock" and "quellbrandbar.sock".
  explicit SingleInstance(QString directory);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim claim();
  // The first instance: `onReopen` runs on the Qt event loop for each later
  // launch. False when the socket cannot be made (later launches then fail
  // with kUnanswered rather than start a second icon).
  bool listen(std::function<void()> onReopen);

  QString lockPath() const;
  QString socketPath() const;

 private:
  bool handOver();

  QString directory_;
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

// Whether `directory` is a real directory (not a symbolic link) owned by
// this user and closed to group and others.
bool isPrivateDirectory(const QString& directory);

// $XDG_RUNTIME_DIR when it is private to the user; nothing otherwise.
std::optional<QString> userRuntimeDirectory();

}  // namespace qb::menubar::qt
