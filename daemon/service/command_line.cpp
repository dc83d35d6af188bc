#include "daemon/service/command_line.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/utf8.h"
#include "common/version.h"
#include "daemon/model/config.h"
#include "daemon/service/settings.h"

namespace qb {
namespace {

// The whole file at a host path; nothing with the system's reason in
// `error` when it cannot be read.
std::optional<std::string> readHostFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return text.str();
}

}  // namespace

std::optional<Invocation> parseInvocation(const std::vector<std::string>& argv, bool rootRequired,
                                          std::string& error) {
  Invocation inv;
  std::optional<std::string> root;
  std::optional<std::string> settingsFile;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      inv.help = true;
    } else if (arg == "--version") {
      inv.version = true;
    } else if (arg == "--root" || arg == "--settings" || arg == "--check-config") {
      if (i + 1 >= argv.size()) {
        error = arg + " needs a value";
        return std::nullopt;
      }
      (arg == "--root" ? root : arg == "--settings" ? settingsFile : inv.checkConfig) = argv[++i];
    } else if (arg.starts_with("-")) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else if (inv.serviceArgs.empty()) {
      inv.serviceArgs.push_back(arg);
    } else {
      error = "only one configuration path may be given";
      return std::nullopt;
    }
  }
  if (inv.help || inv.version || inv.checkConfig) return inv;
  if (rootRequired && !root) {
    error = "--root is required";
    return std::nullopt;
  }
  if (root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*root, ec)) {
      error = "--root " + *root + " is not a directory";
      return std::nullopt;
    }
    // The root is prefixed to absolute paths, so it must be absolute itself
    // and carry no trailing slash.
    inv.root = std::filesystem::canonical(*root, ec).string();
    if (ec) {
      error = "--root " + *root + ": " + ec.message();
      return std::nullopt;
    }
  }
  inv.settings = sys::builtinSettings();
  if (settingsFile) {
    const auto text = readHostFile(*settingsFile, error);
    if (!text) {
      error = "cannot read " + *settingsFile + ": " + error;
      return std::nullopt;
    }
    auto parsed = parseSimSettings(*text, error);
    if (!parsed) {
      error = *settingsFile + ": " + error;
      return std::nullopt;
    }
    inv.settings = std::move(*parsed);
  }
  return inv;
}

int checkConfigFile(const std::string& path, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto text = readHostFile(path, error);
  if (!text) {
    err << "Ошибка чтения " << escapeControlChars(path) << ": " << error << "\n";
    return 1;
  }
  std::vector<std::string> warnings;
  if (!parseConfig(*text, error, &warnings)) {
    err << "Ошибка JSON " << escapeControlChars(path) << ": " << escapeControlChars(error) << "\n";
    return 1;
  }
  for (const std::string& w : warnings) out << w << "\n";
  out << "Конфигурация " << escapeControlChars(path) << " читается"
      << (warnings.empty() ? "" : " (неизвестные ключи пропускаются)") << "\n";
  return 0;
}

int runInvocation(int argc, char** argv, std::string_view program, std::string_view usage,
                  bool rootRequired, const std::function<int(const Invocation&)>& run) {
  constexpr int kUsageExit = 2;
  std::string error;
  const auto inv =
      parseInvocation(std::vector<std::string>(argv + 1, argv + argc), rootRequired, error);
  if (!inv) {
    // The usage's first line, not the whole text.
    std::cerr << program << ": " << error << "\n"
              << usage.substr(0, usage.find('\n')) << "\n"
              << program << " --help tells more.\n";
    return kUsageExit;
  }
  if (inv->help) {
    std::cout << usage;
    return 0;
  }
  if (inv->version) {
    std::cout << program << " " << kReleaseVersion << "\n";
    return 0;
  }
  if (inv->checkConfig) return checkConfigFile(*inv->checkConfig, std::cout, std::cerr);
  return run(*inv);
}

}  // namespace qb
