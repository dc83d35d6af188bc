// Which listed processes are the watched AI programs. The same rules on
// every platform.
#pragma once

#include <string>
#include <vector>

#include "daemon/platform/processes.h"

namespace qb {

// Ids of the entries that match `watched`, in listing order, each once.
// An entry matches when its executable's last path component equals a
// watched name, or its line "PID EXECUTABLE COMMAND-LINE" holds "/" + the
// name or the name between blanks; letter case never matters. Never
// process 0 or 1, never `selfPid`, never a process naming the proxy front
// end, its core or this system. Blank watched names match nothing.
std::vector<int> matchTargets(const std::vector<platform::ProcessEntry>& entries,
                              const std::vector<std::string>& watched, int selfPid);

}  // namespace qb
