// The service's line log: standard output and the log file, each line
// prefixed with the local date and time ("2026/12/16 05:08:54 message").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/sys/system.h"

namespace qb {

// Past this size the log file is moved to PATH.1 (replacing an older one)
// and a new one begun, so that no flood fills the disk between two runs of
// the system's rotation tool.
inline constexpr uint64_t kLogFileCap = 10u << 20;

class Logger {
 public:
  explicit Logger(sys::System& sys, uint64_t fileCap = kLogFileCap)
      : sys_(sys), fileCap_(fileCap) {}

  // Opens the log file for appending (created 0644 when missing). Until it
  // is open, and if it cannot be opened, lines go to standard error only.
  void openFile(const std::string& path);
  // Opens the log file again at its path (SIGHUP, after a rotation tool
  // moved it). The old file stays in use when the new one cannot be opened.
  void reopen();
  // Writes the stamped message as one line, its control characters and
  // broken UTF-8 escaped (see escapeControlChars). A log file moved away
  // since the last line is reopened first, so rotation needs no signal.
  void line(std::string_view message);

 private:
  void reopenLocked();
  bool moveAsideLocked();

  sys::System& sys_;
  const uint64_t fileCap_;
  std::mutex mu_;
  std::string path_;
  std::unique_ptr<sys::AppendFile> file_;
  uint64_t size_ = 0;
};

// "2026/12/16 05:08:54" for a local time.
std::string formatLogStamp(const sys::LocalTime& t);
// "05:08:54" for a local time.
std::string formatTimeOfDay(const sys::LocalTime& t);

}  // namespace qb
