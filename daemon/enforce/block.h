// The packet-filter block of a cut-off, loaded and lifted through the
// platform's firewall (daemon/platform/firewall.h); the enforcement record
// is written before each step that puts something in force.
#pragma once

#include "daemon/core/daemon.h"

namespace qb {

inline constexpr char kBlockLoadFailedEvent[] =
    "Не удалось загрузить блокировку в файрвол — повтор на каждом проходе";
inline constexpr char kBlockRestoredEvent[] = "Блокировка пропала из файрвола — загружена снова";
inline constexpr char kBlockLiftFailedEvent[] =
    "Не удалось снять блокировку в файрволе — повтор на каждом проходе";
inline constexpr char kBlockLiftedLateEvent[] = "Блокировка снята из файрвола";

// Loads the block when "use_pf" is on, enabling filtering first while the
// service holds no enable token; true when it is in force (or off). A
// failure is an event (once, until a load succeeds). The caller holds `mu`
// exclusively.
bool loadBlock(Daemon& d);
// While a cut-off is in force and "use_pf" is on: checks that the block is
// still in place and loads it again when it is not (an event says so).
// The caller holds `mu` exclusively.
void keepBlockInForce(Daemon& d);
// Lifts the block and gives the enable token back; true when it is gone.
// When the lift fails the block stays recorded as loaded (an event says
// so), so that the next pass or start lifts it. The caller holds `mu`
// exclusively.
bool liftBlock(Daemon& d);

}  // namespace qb
