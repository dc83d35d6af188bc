#include "daemon/model/daemon.h"

namespace qb {

bool loadConfig(Daemon& d) {
  const std::string shown = d.sys.files().shownPath(d.cfgPath);
  const sys::ReadResult file = d.sys.files().readFile(d.cfgPath);
  if (!file.ok) {
    d.log.line("Ошибка чтения " + shown + ": " + file.error);
    return false;
  }
  std::string error;
  std::optional<Config> cfg = parseConfig(file.data, error, &d.configWarnings);
  if (!cfg) {
    d.log.line("Ошибка JSON " + shown + ": " + error);
    return false;
  }
  applyConfigDefaults(*cfg);
  d.cfg = std::move(*cfg);
  return true;
}

void saveConfig(Daemon& d) {
  const std::optional<std::string> bytes = serializeConfig(d.cfg);
  if (!bytes) return;  // nothing is written when the configuration cannot be encoded
  // Synced: a configuration lost with the power (an empty file after the
  // rename) would stop every later start of the service.
  sys::writeFileAtomic(d.sys.files(), d.cfgPath, *bytes, 0644, sys::Durability::Synced);
}

void addEvent(Daemon& d, std::string_view message) {
  auto& clock = d.sys.clock();
  std::string line = "[" + formatTimeOfDay(clock.localTime(clock.wallSeconds())) + "] ";
  line.append(message);
  d.events.push_front(std::move(line));
  while (d.events.size() > kJournalSize) d.events.pop_back();
  d.log.line(message);
}

}  // namespace qb
