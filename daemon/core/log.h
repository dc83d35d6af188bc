// The service's line log: standard output and the log file, each line
// prefixed with the local date and time ("2026/12/16 05:08:54 message").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/sys/system.h"

namespace qb {

class Logger {
 public:
  explicit Logger(sys::System& sys) : sys_(sys) {}

  // Opens the log file for appending (created 0644 when missing). Until it
  // is open, and if it cannot be opened, lines go to standard error only.
  void openFile(const std::string& path);
  // Writes the stamped message as one line, its control characters and
  // broken UTF-8 escaped (see escapeControlChars).
  void line(std::string_view message);

 private:
  sys::System& sys_;
  std::mutex mu_;
  std::unique_ptr<sys::AppendFile> file_;
};

// "2026/12/16 05:08:54" for a local time.
std::string formatLogStamp(const sys::LocalTime& t);
// "05:08:54" for a local time.
std::string formatTimeOfDay(const sys::LocalTime& t);

}  // namespace qb
