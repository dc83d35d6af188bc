// The control socket's request handling: any bytes a local client sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/control_protocol.h"
#include "daemon/model/daemon.h"
#include "daemon/service/control.h"
#include "daemon/sys/fake_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qb::control::Request req = qb::control::parseRequest(text);
  // "update" starts a task that outlives this input; the parse above has
  // been exercised, the handler is not needed for it.
  if (req.action == "update") return 0;
  qb::sys::FakeSystem sys;
  sys.runner().set("/sbin/route", qb::sys::commandExited(0, "interface: en0\n"));
  sys.runner().set("/sbin/ifconfig", qb::sys::commandExited(0, ""));
  qb::Logger log(sys);
  qb::Daemon d(sys, log);
  qb::applyConfigDefaults(d.cfg);
  // As root: every command runs (the peer check has its own tests).
  const std::string reply = qb::handleControlRequest(d, text, qb::sys::Peer{});
  // Every reply is one well-formed line.
  if (reply.empty() || reply.back() != '\n' || !qb::control::parseReply(reply)) __builtin_trap();
  return 0;
}
