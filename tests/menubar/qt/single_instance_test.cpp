// One tray application per user: a later launch hands itself to the running
// one, whatever a crash left behind; a directory others can reach, a link in
// the lock's place or a stray message changes nothing. The last test runs
// the real quellbrandbar twice, as autostart and a click in the desktop's
// menu would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "menubar/qt/single_instance.h"

namespace qb::menubar::qt::testing {
namespace {

using ::testing::HasSubstr;
using Claim = SingleInstance::Claim;
namespace fs = std::filesystem;

const char* name(Claim claim) {
  switch (claim) {
    case Claim::kFirst:
      return "first";
    case Claim::kHandedOver:
      return "handed over";
    case Claim::kUnanswered:
      return "unanswered";
    case Claim::kUnguarded:
      return "unguarded";
  }
  return "?";
}

// Runs the Qt event loop (the first instance's side) until `done` or a
// generous bound, so that a hang fails the test instead of stalling it.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const QDeadlineTimer deadline(bound);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

std::size_t countOf(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A later launch's claim, made on a thread of its own while this one serves.
Claim claimAlongside(const QString& directory) {
  auto later = std::async(std::launch::async, [directory] {
    SingleInstance instance(directory);
    return instance.claim();
  });
  EXPECT_TRUE(pumpUntil(
      [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return later.get();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    runtime_ = dir_.path() + "/run";
    fs::create_directory(runtime_.toStdString());
    fs::permissions(runtime_.toStdString(), fs::perms::owner_all, fs::perm_options::replace);
  }
  // The environment a user's desktop gives the application: offscreen,
  // with a home and XDG directories of the test's own.
  QProcessEnvironment desktop() {
    const QString home = dir_.path() + "/home";
    fs::create_directories(home.toStdString());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.insert("XDG_RUNTIME_DIR", runtime_);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    return env;
  }

  QTemporaryDir dir_;
  QString runtime_;
};

TEST_F(SingleInstanceTest, ALaterLaunchReopensTheFirstAndEnds) {
  SingleInstance first(runtime_);
  ASSERT_EQ(first.claim(), Claim::kFirst);
  int reopens = 0;
  ASSERT_TRUE(first.listen([&] { ++reopens; }));

  EXPECT_STREQ(name(claimAlongside(runtime_)), name(Claim::kHandedOver));
  EXPECT_STREQ(name(claimAlongside(runtime_)), name(Claim::kHandedOver));
  EXPECT_TRUE(pumpUntil([&] { return reopens == 2; })) << "reopens: " << reopens;
}

TEST_F(SingleInstanceTest, AHolderThatDoesNotListenIsNotJoinedByASecondIcon) {
  SingleInstance first(runtime_);
  ASSERT_EQ(first.claim(), Claim::kFirst);
  SingleInstance later(runtime_);
  EXPECT_STREQ(name(later.claim()), name(Claim::kUnanswered));
}

TEST_F(SingleInstanceTest, WhatACrashLeftBehindDoesNotStopTheNextLaunch) {
  // An instance killed outright leaves its lock file and its socket file;
  // the kernel has let go of its lock.
  std::ofstream(runtime_.toStdString() + "/quellbrandbar.lock") << "12345\n";
  std::ofstream(runtime_.toStdString() + "/quellbrandbar.sock") << "";
  SingleInstance next(runtime_);
  ASSERT_STREQ(name(next.claim()), name(Claim::kFirst));
  int reopens = 0;
  ASSERT_TRUE(next.listen([&] { ++reopens; }));
  EXPECT_STREQ(name(claimAlongside(runtime_)), name(Claim::kHandedOver));
  EXPECT_TRUE(pumpUntil([&] { return reopens == 1; }));
}

TEST_F(SingleInstanceTest, OnlyAWholeReopenLineReopens) {
  SingleInstance first(runtime_);
  ASSERT_EQ(first.claim(), Claim::kFirst);
  int reopens = 0;
  ASSERT_TRUE(first.listen([&] { ++reopens; }));

  for (const QByteArray& message : {QByteArray("reopen now\n"), QByteArray("REOPEN\n"),
                                    QByteArray(200, 'x'), QByteArray("reopen")}) {
    SCOPED_TRACE(message.left(20).toStdString());
    QLocalSocket peer;
    peer.connectToServer(first.socketPath());
    ASSERT_TRUE(peer.waitForConnected(5000));
    peer.write(message);
    peer.flush();
    // The server drops a wrong line or an overlong one; a short line
    // without its end just waits, and is dropped when the peer goes.
    pumpUntil([&] { return peer.state() != QLocalSocket::ConnectedState; },
              std::chrono::milliseconds(300));
    peer.abort();
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reopens, 0);
  // The real thing still gets through afterwards.
  EXPECT_STREQ(name(claimAlongside(runtime_)), name(Claim::kHandedOver));
  EXPECT_TRUE(pumpUntil([&] { return reopens == 1; }));
}

TEST_F(SingleInstanceTest, ADirectoryOthersCanReachIsNotUsed) {
  const std::string base = dir_.path().toStdString();
  struct Case {
    const char* what;
    std::string directory;
  };
  fs::create_directory(base + "/open");
  fs::permissions(base + "/open",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  fs::create_directory(base + "/group-writable");
  fs::permissions(base + "/group-writable", fs::perms::owner_all | fs::perms::group_all,
                  fs::perm_options::replace);
  fs::create_directory(base + "/someone-elses");
  fs::permissions(base + "/someone-elses", fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown((base + "/someone-elses").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(runtime_.toStdString(), base + "/link");
  const Case cases[] = {
      {"readable by others", base + "/open"},
      {"writable by the group", base + "/group-writable"},
      {"owned by another user", base + "/someone-elses"},
      {"a symbolic link to a private directory", base + "/link"},
      {"missing", base + "/missing"},
      {"relative", "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SingleInstance instance(QString::fromStdString(c.directory));
    EXPECT_STREQ(name(instance.claim()), name(Claim::kUnguarded));
    EXPECT_FALSE(fs::exists(c.directory + "/quellbrandbar.lock"));
  }
}

TEST_F(SingleInstanceTest, ALinkInTheLocksPlaceIsNotFollowed) {
  const std::string victim = dir_.path().toStdString() + "/victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, runtime_.toStdString() + "/quellbrandbar.lock");
  SingleInstance instance(runtime_);
  EXPECT_STREQ(name(instance.claim()), name(Claim::kUnguarded));
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep\n");
}

// A desktop without a tray host (here Qt's offscreen platform, which has
// none): the application says so (and shows its window) instead of
// showing nothing.
TEST_F(SingleInstanceTest, WithoutATrayTheApplicationSaysWhyItsWindowStaysOpen) {
  QProcess app;
  app.setProcessEnvironment(desktop());
  app.start(QB_QUELLBRANDBAR_BINARY, {});
  ASSERT_TRUE(app.waitForStarted(10000));
  QByteArray err;
  EXPECT_TRUE(pumpUntil(
      [&] {
        app.waitForReadyRead(50);
        err += app.readAllStandardError();
        return err.contains("нет области уведомлений");
      },
      std::chrono::seconds(60)))
      << err.toStdString();
  app.kill();
  app.waitForFinished(10000);
}

// The real application, as a user's desktop starts it: a second launch
// ends at once and the first logs "reopen"; after the first is killed, a
// new launch takes its place.
TEST_F(SingleInstanceTest, TheApplicationRunsOnceAndALaterLaunchShowsIt) {
  const QProcessEnvironment env = desktop();
  const QString home = env.value("HOME");
  const std::string log = home.toStdString() + "/.local/state/quellbrand/quellbrandbar.log";
  const std::string socket = runtime_.toStdString() + "/quellbrandbar.sock";
  auto start = [&](QProcess& process) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QB_QUELLBRANDBAR_BINARY, {});
    return process.waitForStarted(10000);
  };
  auto logText = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  QProcess first;
  ASSERT_TRUE(start(first));
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(socket); }, std::chrono::seconds(60)))
      << "the first instance never listened";

  QProcess second;
  ASSERT_TRUE(start(second));
  ASSERT_TRUE(second.waitForFinished(30000)) << "the second launch did not end";
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(pumpUntil([&] { return logText().find("reopen") != std::string::npos; }))
      << logText();
  EXPECT_EQ(first.state(), QProcess::Running);

  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(10000));
  // A launch after the crash becomes the one instance (it listens in place
  // of the dead one's socket, which refused connections), and a later one
  // is handed to it.
  const auto listening = [&] {
    QLocalSocket probe;
    probe.connectToServer(QString::fromStdString(socket));
    return probe.waitForConnected(100);
  };
  ASSERT_FALSE(listening()) << "the killed instance's socket still answers";
  QProcess third;
  ASSERT_TRUE(start(third));
  ASSERT_TRUE(pumpUntil([&] { return third.state() != QProcess::Running || listening(); },
                        std::chrono::seconds(60)));
  ASSERT_EQ(third.state(), QProcess::Running) << "the launch after a crash ended";
  QProcess fourth;
  ASSERT_TRUE(start(fourth));
  ASSERT_TRUE(fourth.waitForFinished(30000));
  EXPECT_EQ(fourth.exitCode(), 0);
  EXPECT_TRUE(pumpUntil([&] { return countOf(logText(), "reopen") == 2; })) << logText();
  EXPECT_EQ(third.state(), QProcess::Running);
  third.terminate();
  if (!third.waitForFinished(10000)) third.kill();
  third.waitForFinished(5000);
}

}  // namespace
}  // namespace qb::menubar::qt::testing
