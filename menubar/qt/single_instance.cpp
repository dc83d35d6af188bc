#include "menubar/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <cstdlib>

namespace qb::menubar::qt {
namespace {

constexpr char kReopen[] = "reopen\n";
// A later launch may come while the first is still starting (holding the
// lock, not yet listening): it keeps trying this long.
constexpr int kHandOverMs = 3000;
// What a connection may send before it is dropped.
constexpr qint64 kMaxMessage = 64;

}  // namespace

bool isPrivateDirectory(const QString& directory) {
  struct stat st {};
  const QByteArray path = directory.toLocal8Bit();
  return !path.isEmpty() && path[0] == '/' && ::lstat(path.constData(), &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<QString> userRuntimeDirectory() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr) return std::nullopt;
  const QString directory = QString::fromLocal8Bit(value);
  if (!isPrivateDirectory(directory)) return std::nullopt;
  return directory;
}

SingleInstance::SingleInstance(QString directory) : directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();  // removes the socket file
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::lockPath() const {
  return directory_ + "/quellbrandbar.lock";
}

QString SingleInstance::socketPath() const {
  return directory_ + "/quellbrandbar.sock";
}

SingleInstance::Claim SingleInstance::claim() {
  if (!isPrivateDirectory(directory_)) return Claim::kUnguarded;
  const QByteArray path = lockPath().toLocal8Bit();
  // O_NOFOLLOW: a link planted in the lock's place is refused, not followed.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Claim::kUnguarded;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    lockFd_ = fd;
    return Claim::kFirst;
  }
  ::close(fd);
  return handOver() ? Claim::kHandedOver : Claim::kUnanswered;
}

bool SingleInstance::handOver() {
  const QDeadlineTimer deadline(kHandOverMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath(), QIODevice::ReadWrite);
    if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      socket.write(kReopen);
      // The first instance answers once it has read the whole line; an
      // answer is what tells this launch that it may end.
      if (socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())) &&
          socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        return socket.readAll().startsWith("ok");
      }
      return false;
    }
    QThread::msleep(50);
  }
  return false;
}

bool SingleInstance::listen(std::function<void()> onReopen) {
  if (lockFd_ < 0) return false;
  // Holding the lock makes whatever is at the socket's path a leftover of an
  // instance that ended: no live instance can be listening there.
  QLocalServer::removeServer(socketPath());
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    server_.reset();
    return false;
  }
  QObject::connect(
      server_.get(), &QLocalServer::newConnection, server_.get(),
      [server = server_.get(), onReopen = std::move(onReopen)] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
          QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
          QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onReopen] {
            if (!socket->canReadLine()) {
              if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
              }
              return;
            }
            const QByteArray line = socket->readLine(kMaxMessage);
            if (line == kReopen) {
              socket->write("ok\n");
              socket->flush();
              onReopen();
            }
            socket->disconnectFromServer();
          });
        }
      });
  return true;
}

}  // namespace qb::menubar::qt
