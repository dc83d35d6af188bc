#include "daemon/service/command_line.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "daemon/service/settings.h"

namespace qb {
namespace {

std::optional<std::string> readHostFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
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
    } else if (arg == "--root" || arg == "--settings") {
      if (i + 1 >= argv.size()) {
        error = arg + " needs a value";
        return std::nullopt;
      }
      (arg == "--root" ? root : settingsFile) = argv[++i];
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
  if (inv.help) return inv;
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
    if (!text) return std::nullopt;
    auto parsed = parseSimSettings(*text, error);
    if (!parsed) {
      error = *settingsFile + ": " + error;
      return std::nullopt;
    }
    inv.settings = std::move(*parsed);
  }
  return inv;
}

int runInvocation(int argc, char** argv, std::string_view program, std::string_view usage,
                  bool rootRequired, const std::function<int(const Invocation&)>& run) {
  constexpr int kUsageExit = 2;
  std::string error;
  const auto inv =
      parseInvocation(std::vector<std::string>(argv + 1, argv + argc), rootRequired, error);
  if (!inv) {
    std::cerr << program << ": " << error << "\n" << usage;
    return kUsageExit;
  }
  if (inv->help) {
    std::cout << usage;
    return 0;
  }
  return run(*inv);
}

}  // namespace qb
