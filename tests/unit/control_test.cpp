/*
 * Sends raw JSON request lines to handleControlRequest and compares each reply with what the call
 * left behind in the daemon state, its events, its pins and the status file. The ControlTest cases
 * run mostly as root and so check the commands themselves; the two parameterized suites vary the
 * calling peer and its answer to the challenge, and so check who may run them. The ControlProtocol
 * tests need no daemon and fix the wire format alone. Many replies are compared as whole strings,
 * so a change of key order, escaping or final newline fails here. Steps within one test share the
 * daemon, so their order matters.
 */
#include "daemon/service/control.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

#include "common/control_protocol.h"
#include "daemon/enforce/cutoff.h"
#include "tests/unit/daemon_fixture.h"

namespace qb::testing {
namespace {

using ControlTest = DaemonTest;

// Root, as the socket names it: every command runs.
const std::optional<sys::Peer> kRoot = sys::Peer{0, 1, ""};

// A reason that is missing, empty or not a text falls back to the default one, while any other
// text is kept byte for byte. The action must match in exact letter case, and a body that is no
// object, or no JSON at all, gets the same "unknown action" reply as a wrong name. The final
// newline of a request is optional, as the rows without one show.
TEST_F(ControlTest, CommandsAndTheirReplies) {
  const struct {
    const char* request;
    const char* reply;
    const char* state;
    const char* reason;
  } cases[] = {
      {"{\"action\":\"unlock\"}\n", "{\"ok\":true,\"state\":\"PROTECTED\"}\n", "PROTECTED", ""},
      {"{\"action\":\"lock\"}\n", "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n", "MANUAL_LOCK",
       "Ручной рубильник"},
      {"{\"action\":\"lock\",\"reason\":\"\"}\n", "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n",
       "MANUAL_LOCK", "Ручной рубильник"},
      {"{\"action\":\"lock\",\"reason\":5}", "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n",
       "MANUAL_LOCK", "Ручной рубильник"},
      {"{\"action\":\"lock\",\"reason\":\"a<b>&c\"}\n", "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n",
       "MANUAL_LOCK", "a<b>&c"},
      {"{\"action\":\"LOCK\"}\n", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
      {"{\"reason\":\"x\"}\n", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
      {"[\"lock\"]\n", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
      {"{\"action\":1}\n", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
      {"garbage", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
      {"", "{\"error\":\"unknown action\",\"ok\":false}\n", "PROTECTED", ""},
  };
  for (const auto& c : cases) {
    // Each row must start without a cut-off: the "LOCK" row expects PROTECTED, but the row before
    // it leaves MANUAL_LOCK with the reason "a<b>&c".
    releaseLock(d, true);
    d.events.clear();
    EXPECT_EQ(handleControlRequest(d, c.request, kRoot), c.reply) << c.request;
    EXPECT_EQ(d.state, c.state) << c.request;
    EXPECT_EQ(d.reason, c.reason) << c.request;
  }
  // Unlock while protected adds no event.
  releaseLock(d, true);
  // Cleared again after the release, so that an empty list speaks for the unlock command alone.
  d.events.clear();
  handleControlRequest(d, "{\"action\":\"unlock\"}\n", kRoot);
  EXPECT_TRUE(d.events.empty());
}

TEST_F(ControlTest, StatusRewritesTheFileAndEmbedsItCompactlyInByteOrder) {
  handleControlRequest(d, "{\"action\":\"lock\",\"reason\":\"x -> y\"}\n", kRoot);
  // With the file gone, the command has no older copy to fall back on and must produce the status
  // anew.
  sys.files().remove(kStatusPath);
  const std::string reply = handleControlRequest(d, "{\"action\":\"status\"}\n", kRoot);
  // Both times are 1765862400, which is 05:20:00 UTC, the same moment the event text shows,
  // because the test clock stands still between the two commands. The ">" is escaped in the event
  // as well as in the reason.
  EXPECT_THAT(
      reply,
      ::testing::StartsWith(
          "{\"ok\":true,\"status\":{\"ai_ip\":\"\",\"ai_isp\":\"\",\"ai_residential\":false,"
          "\"ai_warning\":\"\",\"backend_mode\":\"auto\",\"events\":[\"[05:20:00] "
          "РУБИЛЬНИК СРАБОТАЛ: x -\\u003e y\"],\"frozen_pids\":null,\"groups\":{},"
          "\"last_probe_ip\":\"\",\"locked_at\":1765862400,\"reason\":\"x -\\u003e y\","
          "\"recovery_remaining_sec\":0,\"state\":\"MANUAL_LOCK\",\"updated_at\":1765862400}}"));
  // Together these two checks make the reply exactly one line: the newline ends it and none occurs
  // inside.
  EXPECT_EQ(reply.back(), '\n');
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);

  // Here the write fails and no earlier file exists, so the status is null, yet the reply still
  // says ok. When an older file survives, its contents are sent instead, as
  // AStatusWhoseWriteFailsCarriesTheFileAsItWas checks.
  sys.files().failWritesUnder(kStatusDir);
  sys.files().remove(kStatusPath);
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"status\"}\n", kRoot),
            "{\"ok\":true,\"status\":null}\n");
}

// The reply is built once per status write and handed to every command
// that write served: it must still be the written file, compact, after
// each change of state and after each new snapshot.
TEST_F(ControlTest, EveryStatusReplyIsTheFileItsWriteLeft) {
  const auto status = [&] { return handleControlRequest(d, "{\"action\":\"status\"}\n", kRoot); };
  // The steps build on one another: the fourth still expects MANUAL_LOCK because the cut-off of
  // the third stands until the fifth releases it. Moving the clock by one second is enough to
  // demand a new reply, since updated_at counts whole seconds.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* state;
  } steps[] = {
      {"first", [] {}, "PROTECTED"},
      {"only the clock moved", [&] { advance(1); }, "PROTECTED"},
      {"manual cut-off",
       [&] { handleControlRequest(d, "{\"action\":\"lock\",\"reason\":\"a<b> & Ъ\"}\n", kRoot); },
       "MANUAL_LOCK"},
      {"groups and stopped processes",
       [&] {
         // The fields are written directly, so the daemon's mutex is taken by hand. It is held
         // only until the lambda returns and is free again before the status request.
         std::unique_lock lock(d.mu);
         // The map is shared as const, so a new one is put in its place instead of the old one
         // being edited.
         d.groupStatus = std::make_shared<const GroupStatusMap>(GroupStatusMap{
             {"Ъ", {"DE 5.6.7.8", "5.6.7.8", "5.6.7.8", true}}, {"AI", {"DIRECT", "", "", false}}});
         d.frozenPIDs = {4021, 77};
       },
       "MANUAL_LOCK"},
      {"released", [&] { handleControlRequest(d, "{\"action\":\"unlock\"}\n", kRoot); },
       "PROTECTED"},
  };
  std::string previous;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string reply = status();
    const auto file = sys.files().file(kStatusPath);
    ASSERT_TRUE(file);
    // The file is parsed and encoded again, so this compares contents and not the layout of the
    // file.
    EXPECT_EQ(reply, control::replyStatus(nlohmann::json::parse(file->data)));
    // On the first step the previous reply is empty, so this check starts to count from the second
    // step.
    EXPECT_NE(reply, previous) << "the reply of an earlier snapshot";
    const auto parsed = control::parseReply(reply);
    ASSERT_TRUE(parsed && parsed->status);
    EXPECT_EQ(parsed->status->value("state", ""), step.state);
    previous = reply;
  }
}

TEST_F(ControlTest, AStatusWhoseWriteFailsCarriesTheFileAsItWas) {
  handleControlRequest(d, "{\"action\":\"status\"}\n", kRoot);
  const std::string before = sys.files().file(kStatusPath)->data;
  sys.files().failWritesUnder(kStatusDir);
  // The later time and the lock both make a fresh snapshot differ from the saved one. An equal
  // reply therefore has to carry the old contents, which still say PROTECTED while the daemon is
  // already locked.
  advance(1);
  handleControlRequest(d, "{\"action\":\"lock\"}\n", kRoot);
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"status\"}\n", kRoot),
            control::replyStatus(nlohmann::json::parse(before)));
}

TEST_F(ControlTest, PinClearsThePinsAndRediscoversWithoutAnEvent) {
  d.cfg.PinnedExternalIP = "1.1.1.1";
  (*d.cfg.WatchedGroups)["AI"] = GroupPin{};
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"pin\"}\n", kRoot), "{\"ok\":true}\n");
  EXPECT_EQ(d.cfg.PinnedExternalIP, "");
  EXPECT_TRUE(d.cfg.WatchedGroups->empty());
  // In a fresh fixture the probe address is empty and the mode is "auto", as the status test
  // shows. Both are filled in by the time the handler returns, so the client gets its reply after
  // the discovery.
  EXPECT_EQ(d.lastProbeIP, "203.0.113.7");
  EXPECT_EQ(d.backendMode, "generic_vpn");
  EXPECT_TRUE(d.events.empty());
  EXPECT_FALSE(sys.files().exists(d.cfgPath));  // auto-discovery off: nothing saved
}

// A local user who asks again and again cannot fill the journal or the
// disk: a few refusal events, then one per interval telling how many were
// refused without one.
TEST_F(ControlTest, RefusalEventsOfOneUserAreRateLimited) {
  const sys::Peer other{.uid = 65534, .pid = 4000, .auditToken = ""};
  const auto refusals = [&] {
    return std::count_if(d.events.begin(), d.events.end(), [](const std::string& e) {
      return e.find("Отклонена команда unlock") != std::string::npos;
    });
  };
  // The clock does not move in this loop, so all 1000 refusals fall within one interval.
  for (int i = 0; i < 1000; ++i) handleControlRequest(d, "{\"action\":\"unlock\"}\n", other);
  EXPECT_EQ(refusals(), kRefusalEventBurst);
  advance(std::chrono::duration<double>(kRefusalEventInterval).count());
  handleControlRequest(d, "{\"action\":\"unlock\"}\n", other);
  // New events go to the front. The count covers just the refusals left without an event: 1000
  // were sent and 995 are reported, so the burst is 5, and the refusal that carries the count is
  // not part of it.
  EXPECT_TRUE(d.events.front().ends_with(
      "] Отклонена команда unlock: нет прав (uid 65534) (и ещё 995 без записи)"))
      << d.events.front();
  // Another user has a budget of its own.
  handleControlRequest(d, "{\"action\":\"unlock\"}\n",
                       sys::Peer{.uid = 1001, .pid = 4001, .auditToken = ""});
  EXPECT_TRUE(d.events.front().ends_with("] Отклонена команда unlock: нет прав (uid 1001)"));
}

// Who may decide: the AI programs and their agents run as the user and
// reach the world-writable socket as well as the user's own application.
struct Client {
  const char* name;
  // Empty when the socket could not name the process; such a client is refused and shown with the
  // uid "?".
  std::optional<sys::Peer> peer;
  bool mayDecide;  // unlock, pin, update
  const char* uidShown;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Client.
void PrintTo(const Client& c, std::ostream* os) {
  *os << c.name;
}

class ControlPeerTest : public DaemonTest, public ::testing::WithParamInterface<Client> {
 protected:
  // Must equal the pid of the "InstalledApp" row below, or that client would be refused.
  static constexpr int kAppPid = 300;
  ControlPeerTest() { sys.code().setSignedApp(kAppPid); }
  // The client answers any challenge as a genuine one does, from itself.
  std::string send(const std::string& action) {
    const AskPeer echo = [this](std::string_view question) -> std::optional<PeerAnswer> {
      ++challenges;
      const auto nonce = control::challengeOf(question);
      if (!nonce) return std::nullopt;
      return PeerAnswer{control::answerLine(*nonce), GetParam().peer};
    };
    return handleControlRequest(d, "{\"action\":\"" + action + "\"}\n", GetParam().peer, echo);
  }
  // Adds up over every send() of one test and starts at zero for each client, because GoogleTest
  // builds a new fixture for each parameter.
  int challenges = 0;
  std::string refusal(const std::string& action) const {
    return "Отклонена команда " + action + ": нет прав (uid " + GetParam().uidShown + ")";
  }
  // The "] " ties the message to the end of the time stamp, so an event with a count of unrecorded
  // refusals behind it would not match. A refused client makes four refusals in the test below,
  // fewer than the burst of 5, so each gets a plain event of its own.
  bool lastEventIs(const std::string& message) const {
    return !d.events.empty() && d.events.front().ends_with("] " + message);
  }
};

TEST_P(ControlPeerTest, StatusAndLockAreAnyonesTheRestOnlyRootsOrTheApps) {
  const Client& c = GetParam();
  const std::string notAllowed = "{\"error\":\"not allowed\",\"ok\":false}\n";

  EXPECT_THAT(send("status"), ::testing::StartsWith("{\"ok\":true,\"status\":{"));
  EXPECT_EQ(send("lock"), "{\"ok\":true,\"state\":\"MANUAL_LOCK\"}\n");

  // The user's cut-off, then an automatic one: neither is lifted by a
  // client that may not decide.
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual cut-off" : "automatic cut-off");
    // Clears what the "lock" command or the previous round left, so that the state under test
    // comes from this engageLock alone.
    releaseLock(d, true);
    engageLock(d, "Узел 'X' в группе 'AI' недоступен", manual);
    const std::string before = d.state;
    const std::string reply = send("unlock");
    if (c.mayDecide) {
      EXPECT_EQ(reply, "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
      EXPECT_EQ(d.state, "PROTECTED");
    } else {
      EXPECT_EQ(reply, notAllowed);
      EXPECT_EQ(d.state, before);
      EXPECT_TRUE(lastEventIs(refusal("unlock"))) << ::testing::PrintToString(d.events);
      // The refusal is in the status file at once.
      EXPECT_THAT(sys.files().file(kStatusPath)->data, ::testing::HasSubstr(refusal("unlock")));
    }
  }

  // Pins are set by hand so that a refused "pin" can be seen to leave both of them in place.
  d.cfg.PinnedExternalIP = "1.1.1.1";
  (*d.cfg.WatchedGroups)["AI"] = GroupPin{};
  const std::string pinReply = send("pin");
  if (c.mayDecide) {
    EXPECT_EQ(pinReply, "{\"ok\":true}\n");
    EXPECT_EQ(d.cfg.PinnedExternalIP, "");
  } else {
    EXPECT_EQ(pinReply, notAllowed);
    EXPECT_EQ(d.cfg.PinnedExternalIP, "1.1.1.1");
    EXPECT_EQ(d.cfg.WatchedGroups->size(), 1u);
    EXPECT_TRUE(lastEventIs(refusal("pin")));

    // "update" starts no check at all.
    sys.http().clearRequests();
    EXPECT_EQ(send("update"), notAllowed);
    EXPECT_TRUE(lastEventIs(refusal("update")));
    sys.clock().advance(std::chrono::seconds(1));
    EXPECT_THAT(sys.http().urls(),
                ::testing::Not(::testing::Contains(::testing::HasSubstr("version.json"))));
  }

  // Root needs no signature; anyone else is looked up as the installed
  // application of the built-in team.
  const auto asked = sys.code().asked();
  // Only a peer that passed as the application is challenged.
  EXPECT_EQ(challenges > 0, c.mayDecide && c.peer && c.peer->uid != 0) << challenges;
  if (c.peer && c.peer->uid == 0) {
    EXPECT_TRUE(asked.empty());
  } else if (c.peer) {
    // Refused clients are looked up too, since the signature is what decides. Each lookup must
    // name the pid of the client itself. A client without a peer takes neither branch.
    EXPECT_FALSE(asked.empty());
    for (const sys::Peer& p : asked) EXPECT_EQ(p.pid, c.peer->pid);
  }
}

// "InstalledApp" and "SameUserOtherProgram" share uid 501 and differ only in pid, 300 against 200,
// so the verdict hangs on the process and not on the user. The names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Peers, ControlPeerTest,
    ::testing::Values(Client{"Root", sys::Peer{0, 100, ""}, true, "0"},
                      Client{"InstalledApp", sys::Peer{501, 300, ""}, true, "501"},
                      // The user's own uid: an AI agent running as the user.
                      Client{"SameUserOtherProgram", sys::Peer{501, 200, ""}, false, "501"},
                      Client{"OtherUser", sys::Peer{65534, 201, ""}, false, "65534"},
                      // A request that says it is root changes nothing.
                      Client{"UnknownPeer", std::nullopt, false, "?"}),
    [](const auto& info) { return std::string(info.param.name); });

// The socket names the process that used it last: a program can write
// "unlock" and then exec the signed application. Only an answer to the
// challenge from the same process, still the application, lets the
// command run.
enum class Answer { Echo, None, WrongNonce, OtherProcess, SamePidNewImage, NoLongerTheApp };

struct ChallengeCase {
  const char* name;
  Answer answer;
  bool unlocks;
};

void PrintTo(const ChallengeCase& c, std::ostream* os) {
  *os << c.name;
}

class AppChallengeTest : public DaemonTest, public ::testing::WithParamInterface<ChallengeCase> {};

// The callback runs inside handleControlRequest, after the first look at the peer and before the
// verdict. What it changes there stands for a change that happens while the command waits for its
// answer.
TEST_P(AppChallengeTest, TheCommandRunsOnlyForTheSameApplicationProcess) {
  const sys::Peer app{501, 300, "token-of-300"};
  sys.code().setSignedApp(app.pid);
  // Locked first, so that a command that ran and one that was refused leave different states.
  engageLock(d, "x", /*manual=*/true);
  std::string asked;
  const AskPeer ask = [&](std::string_view question) -> std::optional<PeerAnswer> {
    asked = question;
    const std::string nonce = control::challengeOf(question).value_or("");
    sys::Peer from = app;
    switch (GetParam().answer) {
      case Answer::Echo:
        break;
      case Answer::None:
        return std::nullopt;
      case Answer::WrongNonce:
        return PeerAnswer{control::answerLine(nonce + "0"), from};
      case Answer::OtherProcess:
        // Process 301 is marked as the signed application, so a missing signature cannot be the
        // cause of the refusal; only its identity differs from that of the requester.
        from.pid = 301;
        from.auditToken = "token-of-301";
        sys.code().setSignedApp(301);
        break;
      case Answer::SamePidNewImage:
        // The uid, pid and signature stay as they were and only the audit token changes, so
        // comparing pids would not be enough.
        from.auditToken = "token-of-300-after-exec";
        break;
      case Answer::NoLongerTheApp:
        // The nonce and the process are both right here. The refusal shows that the signature is
        // looked up again after the answer.
        sys.code().setSignedApp(app.pid, false);
        break;
    }
    return PeerAnswer{control::answerLine(nonce), from};
  };

  const std::string reply = handleControlRequest(d, "{\"action\":\"unlock\"}\n", app, ask);

  // Checked in every case, also when no answer comes: the nonce has 32 lowercase hex digits, and
  // an empty text would mean that no challenge was sent.
  EXPECT_THAT(asked, ::testing::MatchesRegex("\\{\"challenge\":\"[0-9a-f]{32}\",\"ok\":true\\}\n"));
  if (GetParam().unlocks) {
    EXPECT_EQ(reply, "{\"ok\":true,\"state\":\"PROTECTED\"}\n");
    EXPECT_EQ(d.state, "PROTECTED");
  } else {
    EXPECT_EQ(reply, "{\"error\":\"not allowed\",\"ok\":false}\n");
    EXPECT_EQ(d.state, "MANUAL_LOCK");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AppChallengeTest,
    ::testing::Values(ChallengeCase{"EchoedByTheSameProcess", Answer::Echo, true},
                      ChallengeCase{"NoAnswer", Answer::None, false},
                      ChallengeCase{"AnotherChallenge", Answer::WrongNonce, false},
                      ChallengeCase{"AnswerFromAnotherAppProcess", Answer::OtherProcess, false},
                      ChallengeCase{"SamePidAfterAnExec", Answer::SamePidNewImage, false},
                      ChallengeCase{"NoLongerTheApplication", Answer::NoLongerTheApp, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A client reads the challenge on the same connection as ordinary replies, so challengeOf must
// return nothing for a reply without that member, or with one that is not a text. The answer goes
// back without "ok" and is read by the request parser.
TEST(ControlProtocol, TheChallengeAndItsAnswer) {
  EXPECT_EQ(control::challengeLine("00ff"), "{\"challenge\":\"00ff\",\"ok\":true}\n");
  EXPECT_EQ(control::answerLine("00ff"), "{\"challenge\":\"00ff\"}\n");
  EXPECT_EQ(control::challengeOf("{\"challenge\":\"00ff\",\"ok\":true}\n"), "00ff");
  EXPECT_EQ(control::parseRequest(control::answerLine("00ff")).challenge, "00ff");
  EXPECT_FALSE(control::challengeOf("{\"ok\":true,\"state\":\"PROTECTED\"}\n"));
  EXPECT_FALSE(control::challengeOf("{\"challenge\":1}"));
}

TEST_F(ControlTest, AClaimInTheRequestIsNoCredential) {
  engageLock(d, "x", /*manual=*/true);
  const std::optional<sys::Peer> user = sys::Peer{501, 200, ""};
  // The extra members name root and the pid used elsewhere for the application, yet the peer from
  // the socket, pid 200, still decides.
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"unlock\",\"uid\":0,\"pid\":300}\n", user),
            "{\"error\":\"not allowed\",\"ok\":false}\n");
  EXPECT_EQ(d.state, "MANUAL_LOCK");
  // Anything that is not one of the deciding commands keeps its old reply.
  EXPECT_EQ(handleControlRequest(d, "{\"action\":\"UNLOCK\"}\n", user),
            "{\"error\":\"unknown action\",\"ok\":false}\n");
}

TEST(ControlProtocol, RequestsAndReplies) {
  EXPECT_EQ(control::encodeRequest("lock", "a\"b<"),
            "{\"action\":\"lock\",\"reason\":\"a\\\"b\\u003c\"}\n");
  EXPECT_EQ(control::encodeRequest("status"), "{\"action\":\"status\"}\n");
  const auto r = control::parseReply("{\"ok\":true,\"state\":\"LOCKED\"}\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->state, "LOCKED");
  // Without "ok" a line does not count as a reply, even if it is valid JSON; a truncated line is
  // turned down in the same way.
  EXPECT_FALSE(control::parseReply("{\"state\":\"LOCKED\"}"));
  EXPECT_FALSE(control::parseReply("{\"ok\":tr"));
  EXPECT_EQ(control::replyNotAllowed(), "{\"error\":\"not allowed\",\"ok\":false}\n");
  EXPECT_EQ(control::parseReply(control::replyNotAllowed())->error, control::kErrorNotAllowed);
  // Keys are sorted at every level while lists keep their order. The large number is 2^64 - 1,
  // which a double would round to 18446744073709551616, so it has to pass through as an unsigned
  // integer.
  EXPECT_EQ(control::compactJson(nlohmann::json::parse(
                R"({"b":[1,2.5,null],"a":{"z":"<","y":18446744073709551615}})")),
            R"({"a":{"y":18446744073709551615,"z":"\u003c"},"b":[1,2.5,null]})");
}

}  // namespace
}  // namespace qb::testing
