// The service's configuration file: one JSON object, read once at start and
// written back when the service learns pins by itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

inline constexpr char kDefaultPFAnchor[] = "com.apple/ai-quellbrand";

// Expected state of one watched proxy group.
struct GroupPin {
  std::string PinnedIP;
  std::string PinnedNode;
  bool StrictNode = false;
  bool StrictIP = false;
};

// A list that was absent from the file (written back as null) is distinct
// from one that was present and empty (written back as []).
using TextList = std::optional<std::vector<std::string>>;

struct Config {
  bool AutoDiscover = false;
  std::string MihomoSocket;
  TextList MihomoHTTPFallback;
  int64_t MixedPort = 0;
  double PollIntervalSec = 0;
  double IPProbeIntervalSec = 0;
  int64_t RecoveryStabilitySec = 0;
  bool FreezeProcesses = false;
  bool UsePF = false;
  std::string PFAnchor;
  std::string RequiredMode;
  std::optional<std::map<std::string, GroupPin>> WatchedGroups;
  std::string PinnedExternalIP;
  TextList WatchedProcesses;
  TextList WatchedRules;
  TextList StaticBlockCIDRs;
  TextList IPProbeURLs;
  // While protecting, the firewall lets AI addresses out through the
  // tunnel only.
  bool TunnelGuard = true;

  // The list's entries, empty when it was absent.
  static const std::vector<std::string>& entries(const TextList& l);
};

// Parses the file's text. Keys match without regard to letter case, a key
// given more than once takes its last value in document order, unknown keys
// are ignored (each named in `warnings` when given, with the known key it
// may be a misspelling of); a value of the wrong type is an error, in
// whichever occurrence of its key it stands. On failure gives nothing and
// sets `error` to a description of the fault (the line and column of a
// syntax error), in the service's language.
std::optional<Config> parseConfig(std::string_view text, std::string& error,
                                  std::vector<std::string>* warnings = nullptr);

// "Неизвестный ключ конфигурации «KEY» [в группе «GROUP»] пропущен", with
// the closest of `known` when the key looks like its misspelling.
std::string unknownKeyWarning(std::string_view key, std::span<const std::string_view> known,
                              std::string_view group = {});

// Fills the values that an absent or non-positive setting stands for.
void applyConfigDefaults(Config& cfg);

// The file's bytes: keys in field order, two-space indentation, no final
// newline. Nothing when a value cannot be written (a non-finite number).
std::optional<std::string> serializeConfig(const Config& cfg);

}  // namespace qb
