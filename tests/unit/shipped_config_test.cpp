// The configuration that "ZARN QuellBrand.app" carries and the installer
// puts in place: what a new user's service starts with, loaded and matched
// by the service's own code.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "daemon/enforce/freeze.h"
#include "daemon/mihomo/autopin.h"
#include "daemon/mihomo/connections.h"
#include "daemon/platform/macos/processes.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

// QB_SOURCE_DIR has to expand to a string literal, because the compiler joins it with the path
// behind it. The tests therefore read the bundle's file in the source tree.
constexpr char kShippedConfig[] = QB_SOURCE_DIR "/bundle/config.json";

// Reads from the real disk, not from the fake file system the service sees. A file that cannot be
// opened gives an empty string instead of an error, so the caller has to check for that. Binary
// mode keeps the bytes as they are, which the byte comparison with the saved form relies on.
std::string readHostFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// One line of `ps -axo pid=,comm=,args=` as macOS prints it: the command
// column cut to 16 characters, the full command line last.
std::string psLine(int pid, const std::string& comm, const std::string& args) {
  // The longest head is an 11-character int, a blank, 16 characters of command and a blank: 29
  // characters and the terminator, so 32 is enough.
  char head[32];
  // The precision cuts and the width pads: "/Applications/Claude.app/Contents/MacOS/Claude"
  // becomes "/Applications/Cl", while "claude" gets ten blanks behind it. The cut form of
  // Claudia.app is the same "/Applications/Cl", so only the full command line can tell those two
  // apart.
  std::snprintf(head, sizeof head, "%5d %-16.16s ", pid, comm.c_str());
  return head + args + "\n";
}

class ShippedConfigTest : public DaemonTest {
 protected:
  // Copies the real file into the fake file system, then lets the service load it from there, so
  // the path must be set and the file in place before loadConfig runs. A failed ASSERT here keeps
  // the test body from running on a half-loaded configuration.
  void SetUp() override {
    text = readHostFile(kShippedConfig);
    ASSERT_FALSE(text.empty()) << "cannot read " << kShippedConfig;
    sys.files().putFile(kDefaultConfigPath, text);  // where the installer copies it
    d.cfgPath = kDefaultConfigPath;
    ASSERT_TRUE(loadConfig(d)) << sys.console().err();
  }

  // Returns a reference into what the configuration holds, so use it at once and do not keep it
  // across a change of d.cfg.
  const std::vector<std::string>& processes() const {
    return Config::entries(d.cfg.WatchedProcesses);
  }

  // The file's exact bytes, kept beside the loaded configuration so that a test can compare the
  // two.
  std::string text;
};

// Looks at the loaded values, not at the JSON text, so it shows what the service will act on.
TEST_F(ShippedConfigTest, LoadsWithEveryProtectionOnAndNothingPinned) {
  EXPECT_TRUE(d.cfg.FreezeProcesses) << "the AI programs must be stopped during a cut-off";
  EXPECT_TRUE(d.cfg.UsePF) << "the AI addresses must be blocked during a cut-off";
  EXPECT_TRUE(d.cfg.AutoDiscover) << "nothing is pinned: the service must learn the pins";
  // A pin shipped in the bundle would be the maker's network, not the user's.
  EXPECT_EQ(d.cfg.PinnedExternalIP, "");
  // The dereference has no check of its own: the loaded configuration must hold a list here, even
  // though the list is empty.
  EXPECT_THAT(*d.cfg.WatchedGroups, ::testing::IsEmpty());
  // The two lists must have entries, or the negative halves of the matching tests below would pass
  // without proving anything.
  EXPECT_FALSE(processes().empty());
  EXPECT_FALSE(Config::entries(d.cfg.WatchedRules).empty());
}

TEST_F(ShippedConfigTest, HoldsOnlyKeysTheServiceReadsInTheFormItSaves) {
  // A misspelt key is ignored without a word; the first save would then
  // differ from the file. Every key in field order, as the service writes it.
  std::string shipped = text;
  // One final newline in the file is tolerated, because the serialized form ends without it; a
  // second one would fail the comparison. The test for an empty string comes first because back()
  // on an empty string is undefined.
  if (!shipped.empty() && shipped.back() == '\n') shipped.pop_back();
  // The comparison is byte for byte, so key order, indentation and number format count as much as
  // the values.
  EXPECT_EQ(serializeConfig(d.cfg), shipped)
      << "bundle/config.json holds a key the service does not read, or a value it rewrites";
}

// Feeds the shipped process list to the service's own matcher, one invented ps line at a time. The
// first table must be caught row by row, the second must be left alone, so a change to an entry in
// the list is checked in both directions.
TEST_F(ShippedConfigTest, FreezingStopsTheAIProgramsAndNothingElse) {
  const struct {
    // A label for the failure message; the matcher does not see it.
    const char* what;
    // Reaches the matcher cut to 16 characters by psLine, so long paths lose their program name
    // here.
    const char* comm;
    // The full command line. For a script run by an interpreter it is the only place with the
    // program's name: "node /usr/local/bin/claude" has just "node" as its command.
    const char* args;
  } ai[] = {
      {"Claude desktop", "/Applications/Claude.app/Contents/MacOS/Claude",
       "/Applications/Claude.app/Contents/MacOS/Claude"},
      {"Claude desktop helper",
       "/Applications/Claude.app/Contents/Frameworks/Claude Helper (Renderer).app",
       "/Applications/Claude.app/Contents/Frameworks/Claude Helper (Renderer).app/Contents/MacOS/"
       "Claude Helper (Renderer) --type=renderer"},
      {"Claude Code started by name", "claude", "claude"},
      {"Claude Code with arguments", "claude", "claude --resume"},
      {"Claude Code by path", "/Users/anna/.local/bin/claude",
       "/Users/anna/.local/bin/claude -p review"},
      {"Claude Code from npm", "node", "node /usr/local/bin/claude"},
      {"Claude Code in the editor",
       "/Users/anna/.vscode/extensions/anthropic.claude-code-2.0.14-darwin-arm64/resources/"
       "native-binary/claude",
       "/Users/anna/.vscode/extensions/anthropic.claude-code-2.0.14-darwin-arm64/resources/"
       "native-binary/claude --output-format stream-json"},
      {"Codex desktop", "/Applications/Codex.app/Contents/MacOS/Codex",
       "/Applications/Codex.app/Contents/MacOS/Codex"},
      {"Codex CLI started by name", "codex", "codex exec fix the tests"},
      {"Codex CLI from Homebrew", "/opt/homebrew/bin/codex", "/opt/homebrew/bin/codex"},
      {"Codex CLI from npm", "node", "node /opt/homebrew/bin/codex"},
      {"Codex CLI native part",
       "/opt/homebrew/lib/node_modules/@openai/codex/vendor/aarch64-apple-darwin/codex/codex",
       "/opt/homebrew/lib/node_modules/@openai/codex/vendor/aarch64-apple-darwin/codex/codex"},
      {"Antigravity desktop", "/Applications/Antigravity.app/Contents/MacOS/Electron",
       "/Applications/Antigravity.app/Contents/MacOS/Electron"},
      {"Antigravity helper",
       "/Applications/Antigravity.app/Contents/Frameworks/Antigravity Helper (Renderer).app",
       "/Applications/Antigravity.app/Contents/Frameworks/Antigravity Helper (Renderer).app/"
       "Contents/MacOS/Antigravity Helper (Renderer) --type=renderer"},
      {"Antigravity agent",
       "/Applications/Antigravity.app/Contents/Resources/app/extensions/antigravity/bin/"
       "language_server_macos_arm",
       "/Applications/Antigravity.app/Contents/Resources/app/extensions/antigravity/bin/"
       "language_server_macos_arm --enable_lsp"},
      {"Antigravity launcher", "/bin/sh", "/bin/sh /usr/local/bin/antigravity ."},
      {"Antigravity CLI started by name", "agy", "agy -p summarize"},
      {"Antigravity CLI by path", "/Users/anna/.local/bin/agy", "/Users/anna/.local/bin/agy"},
  };
  // Each row is parsed alone, so the result must be exactly the one PID 4100; a program that slips
  // through gives an empty list.
  for (const auto& p : ai) {
    EXPECT_EQ(parseTargetPIDs(psLine(4100, p.comm, p.args), processes(), 1), std::vector<int>{4100})
        << p.what << " is not frozen: " << p.args;
  }

  // Near misses chosen to fail if matching became a plain substring search: "encodex" contains
  // "codex" and "magyar" contains "agy". The other Electron application has the same executable
  // name, "Electron", as a program in the first table, so the last path element alone must not
  // decide.
  const struct {
    const char* what;
    const char* comm;
    const char* args;
  } others[] = {
      {"iCloud", "/usr/libexec/cloudd", "/usr/libexec/cloudd"},
      {"Finder", "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder",
       "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"},
      {"Safari", "/Applications/Safari.app/Contents/MacOS/Safari",
       "/Applications/Safari.app/Contents/MacOS/Safari"},
      {"Chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
       "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
      {"another Electron app", "/Applications/Visual Studio Code.app/Contents/MacOS/Electron",
       "/Applications/Visual Studio Code.app/Contents/MacOS/Electron"},
      {"Xcode", "/Applications/Xcode.app/Contents/MacOS/Xcode",
       "/Applications/Xcode.app/Contents/MacOS/Xcode"},
      {"\"codex\" inside a name", "/usr/local/bin/encodex", "/usr/local/bin/encodex in.wav"},
      {"\"agy\" inside a name", "less", "less /Users/anna/Documents/magyar.txt"},
      {"a name that begins like Claude", "/Applications/Claudia.app/Contents/MacOS/Claudia",
       "/Applications/Claudia.app/Contents/MacOS/Claudia"},
      {"\"claude\" inside a file name", "vim", "vim notes-about-claude.md"},
      {"a shell", "-zsh", "-zsh"},
  };
  for (const auto& p : others) {
    EXPECT_THAT(parseTargetPIDs(psLine(4200, p.comm, p.args), processes(), 1), ::testing::IsEmpty())
        << p.what << " would be frozen: " << p.args;
  }
}

// Connections are matched by the shipped process list as well, but from a name and a path instead
// of a ps line.
TEST_F(ShippedConfigTest, ConnectionsOfTheAIProgramsAreTheirs) {
  // As the proxy core reports a connection's process: the executable's
  // name and path.
  const struct {
    // Both are needed: one row's path ends in "2.0.14", so its last element says nothing about the
    // program.
    const char *process, *path;
    bool ai;
  } cases[] = {
      {"Claude", "/Applications/Claude.app/Contents/MacOS/Claude", true},
      {"Claude Helper",
       "/Applications/Claude.app/Contents/Frameworks/Claude Helper.app/Contents/MacOS/Claude "
       "Helper",
       true},
      {"claude", "/Users/anna/.local/share/claude/versions/2.0.14", true},
      {"Codex", "/Applications/Codex.app/Contents/MacOS/Codex", true},
      {"codex-aarch64-apple-darwin",
       "/opt/homebrew/Caskroom/codex/0.46.0/codex-aarch64-apple-darwin", true},
      {"language_server_macos_arm",
       "/Applications/Antigravity.app/Contents/Resources/app/extensions/antigravity/bin/"
       "language_server_macos_arm",
       true},
      {"agy", "/Users/anna/.local/bin/agy", true},
      {"Safari", "/Applications/Safari.app/Contents/MacOS/Safari", false},
      {"Google Chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", false},
      {"Xcode", "/Applications/Xcode.app/Contents/MacOS/Xcode", false},
      {"cloudd", "/usr/libexec/cloudd", false},
      {"Telegram", "/Applications/Telegram.app/Contents/MacOS/Telegram", false},
  };
  // Rule and payload are the same for every row, so a different verdict can come only from the
  // process name or its path.
  for (const auto& c : cases) {
    // "Match": the catch-all rule, which says nothing about the traffic.
    EXPECT_EQ(isAIConnection(d.cfg, c.process, c.path, "Match", ""), c.ai)
        << c.path << (c.ai ? " is not" : " is") << " taken for an AI program";
  }
}

// The counterpart of the test above: here the process stays fixed and the rule varies.
TEST_F(ShippedConfigTest, RulesMarkTheAIDomainsAndNoOthers) {
  // The rule that routed a connection, as the proxy core reports it, for a
  // process that is no AI program.
  const struct {
    // The rule's type and its value. The table takes "cloudcode-pa.googleapis.com" but refuses
    // "googleapis.com" and "google.com", so a watched entry must not be widened to its parent
    // domain.
    const char *rule, *payload;
    bool ai;
  } cases[] = {
      {"DomainSuffix", "anthropic.com", true},
      {"Domain", "api.anthropic.com", true},
      {"DomainSuffix", "claude.ai", true},
      {"DomainSuffix", "claude.com", true},
      {"DomainSuffix", "openai.com", true},
      {"Domain", "auth.openai.com", true},
      {"DomainSuffix", "chatgpt.com", true},
      {"Domain", "cloudcode-pa.googleapis.com", true},
      {"Domain", "daily-cloudcode-pa.googleapis.com", true},
      {"Domain", "daily-cloudcode-pa.sandbox.googleapis.com", true},
      {"DomainSuffix", "antigravity.google", true},
      {"Match", "", false},
      {"DomainSuffix", "apple.com", false},
      {"DomainSuffix", "google.com", false},
      {"DomainSuffix", "googleapis.com", false},
      {"Domain", "gemini.google.com", false},
      {"DomainSuffix", "github.com", false},
      {"DomainKeyword", "youtube", false},
      {"GeoIP", "RU", false},
      {"RuleSet", "telegram", false},
  };
  // curl is in neither process table as a program to stop, so a true verdict has to come from the
  // rule and its payload.
  for (const auto& c : cases) {
    EXPECT_EQ(isAIConnection(d.cfg, "curl", "/usr/bin/curl", c.rule, c.payload), c.ai)
        << c.rule << "," << c.payload << (c.ai ? " is not" : " is") << " taken for AI traffic";
  }
}

TEST_F(ShippedConfigTest, AutoDiscoveryWatchesTheGroupThatCarriesTheAIDomains) {
  // A usual profile: AI domains to their own group, the rest to Proxy.
  const std::map<std::string, ProxyEntry> proxies = {
      {"AI", {"Selector", "US 203.0.113.5", {}, false}},
      {"Proxy", {"URLTest", "DE node", {}, false}},
      {"US 203.0.113.5", {"Vless", "", {}, true}},
      {"DE node", {"Vless", "", {}, true}},
  };
  // Pairs of a rule's payload and its target. Two payloads lead to "AI", which must still be
  // chosen only once; the empty payload leads to "Proxy" and must not get that group chosen.
  const std::vector<ControllerRule> rules = {
      {"anthropic.com", "AI"}, {"chatgpt.com", "AI"},     {"google.com", "Proxy"},
      {"ru", "DIRECT"},        {"ads.example", "REJECT"}, {"", "Proxy"},
  };
  const auto chosen = chooseWatchedGroups(proxies, rules, Config::entries(d.cfg.WatchedRules));
  // ElementsAre demands exactly one entry, and Key compares its name only, so the value stored for
  // the group is left open.
  EXPECT_THAT(chosen, ::testing::ElementsAre(::testing::Key("AI")));
}

}  // namespace
}  // namespace qb::testing
