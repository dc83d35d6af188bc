// A Daemon on the fake system, with a scriptable Mac: default route,
// interfaces and echo services.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "daemon/model/daemon.h"
#include "daemon/model/status.h"
#include "daemon/platform/macos/paths.h"
#include "daemon/service/supervision.h"
#include "daemon/sys/fake_system.h"

namespace qb::testing {

inline std::string routeOutput(const std::string& iface) {
  return "   route to: default\n"
         "destination: default\n"
         "       mask: default\n"
         "    gateway: 192.168.1.1\n"
         "  interface: " +
         iface +
         "\n"
         "      flags: <UP,GATEWAY,DONE,STATIC,PRFCLONING>\n";
}

inline constexpr char kUtun4Up[] =
    "utun4: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
    "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff\n";
inline constexpr char kUtun4Down[] =
    "utun4: flags=8010<POINTOPOINT,MULTICAST> mtu 1380\n"
    "\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffffff\n";

class DaemonTest : public ::testing::Test {
 public:
  DaemonTest() : log(sys), d(sys, log) {
    d.cfgPath = kDefaultConfigPath;
    applyConfigDefaults(d.cfg);
    setRoute("en0");
    setVPN(kUtun4Up);
    setEcho("203.0.113.7\n");
    // A Mac whose pfctl does what it is asked (tests of pf set their own),
    // and whose loopback listeners are root's.
    sys.runner().set("/sbin/pfctl", sys::commandExited(0));
    sys.runner().set("/usr/sbin/lsof", sys::commandExited(0, "p4242\nu0\n"));
  }

  // "" removes the default route (the tool fails as on a Mac).
  void setRoute(const std::string& iface) {
    if (iface.empty()) {
      sys.runner().set(
          "/sbin/route",
          sys::commandExited(1, "", "route: writing to routing socket: not in table\n"));
    } else {
      sys.runner().set("/sbin/route", sys::commandExited(0, routeOutput(iface)));
    }
  }
  void setVPN(const std::string& block) {
    sys.runner().on("/sbin/ifconfig", [block](const std::vector<std::string>& args,
                                              const std::optional<std::string>&) {
      if (args.empty()) return sys::commandExited(0, block);
      if (args.size() == 1 && block.rfind(args[0] + ":", 0) == 0)
        return sys::commandExited(0, block);
      return sys::commandExited(1, "", "ifconfig: interface does not exist\n");
    });
  }
  // Both built-in echo services answer `body`; an empty body means no answer.
  void setEcho(const std::string& body) {
    for (const auto& url : sys.buildSettings.ipEchoUrls) {
      if (body.empty()) {
        sys.http().set(url, sys::httpFailure("timeout"));
      } else {
        sys.http().set(url, sys::httpAnswer(200, body));
      }
    }
  }
  // The requests sent to anything but a proxy controller (which generic
  // mode looks for on every pass).
  std::vector<sys::HttpRequest> probeRequests() {
    std::vector<sys::HttpRequest> out;
    for (auto& r : sys.http().requests())
      if (r.url.find("/configs") == std::string::npos) out.push_back(r);
    return out;
  }
  std::vector<std::string> probeURLs() {
    std::vector<std::string> out;
    for (auto& r : probeRequests()) out.push_back(r.url);
    return out;
  }
  Verdict check() { return checkHealth(d); }
  std::string state() {
    std::shared_lock lock(d.mu);
    return d.state;
  }
  StatusPayload status() { return buildStatusPayload(d); }
  void pass() { supervisionPass(d, loopTimingFor(d.cfg)); }
  void advance(double sec) {
    sys.clock().advance(std::chrono::nanoseconds(static_cast<int64_t>(sec * 1e9)));
  }
  bool hasEvent(const std::string& text) {
    std::shared_lock lock(d.mu);
    for (const auto& e : d.events)
      if (e.size() > 11 && e.substr(11) == text) return true;
    return false;
  }

  sys::FakeSystem sys;
  Logger log;
  Daemon d;
};

}  // namespace qb::testing
