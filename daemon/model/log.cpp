#include "daemon/model/log.h"

#include <cstdio>

#include "common/utf8.h"

namespace qb {

std::string formatLogStamp(const sys::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string formatTimeOfDay(const sys::LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

void Logger::openFile(const std::string& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  // The Linux log has a directory of its own, which a --root tree may lack.
  sys_.files().makeDirs(sys::parentDirectory(path), 0755);
  file_ = sys_.files().openAppend(path, 0644);
  size_ = file_ ? file_->size() : 0;
}

void Logger::reopen() {
  std::lock_guard lock(mu_);
  if (!path_.empty()) reopenLocked();
}

void Logger::reopenLocked() {
  auto fresh = sys_.files().openAppend(path_, 0644);
  if (!fresh) return;
  if (file_) fresh->takeStandardStreamsFrom(*file_);
  file_ = std::move(fresh);
  size_ = file_->size();
}

bool Logger::moveAsideLocked() {
  if (!sys_.files().rename(path_, path_ + ".1")) return false;
  reopenLocked();
  return true;
}

void Logger::line(std::string_view message) {
  auto& clock = sys_.clock();
  const std::string stamp = formatLogStamp(clock.localTime(clock.wallSeconds()));
  std::string text = stamp;
  text += ' ';
  // One message, one line: a reason or a node name that carries a line
  // break or a terminal sequence cannot forge lines of this root-owned log.
  text += escapeControlChars(message);
  text += '\n';
  std::lock_guard lock(mu_);
  if (!file_) {
    sys_.console().err(text);
    return;
  }
  if (file_->movedAway()) reopenLocked();
  sys_.console().out(text);
  file_->append(text);
  size_ += text.size();
  if (size_ >= fileCap_ && moveAsideLocked()) {
    const std::string moved =
        stamp + " Журнал достиг предела размера; прежние строки в " + path_ + ".1\n";
    file_->append(moved);
    size_ += moved.size();
  }
}

}  // namespace qb
