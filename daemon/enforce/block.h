// The packet-filter block, loaded and lifted through the platform's
// firewall (daemon/platform/firewall.h): a cut-off's block while one is in
// force, and the tunnel guard while protecting. The enforcement record is
// written before each step that puts something in force.
#pragma once

#include <optional>
#include <string>

#include "daemon/model/daemon.h"

namespace qb {

inline constexpr char kBlockLoadFailedEvent[] =
    "Не удалось загрузить блокировку в файрвол — повтор на каждом проходе";
inline constexpr char kBlockRestoredEvent[] = "Блокировка пропала из файрвола — загружена снова";
inline constexpr char kBlockLiftFailedEvent[] =
    "Не удалось снять блокировку в файрволе — повтор на каждом проходе";
inline constexpr char kBlockLiftedLateEvent[] = "Блокировка снята из файрвола";

inline constexpr char kGuardLoadFailedEvent[] =
    "Не удалось загрузить барьер туннеля в файрвол — повтор на каждом проходе";
inline constexpr char kGuardRestoredEvent[] = "Барьер туннеля пропал из файрвола — загружен снова";
inline constexpr char kGuardLiftedEvent[] = "Барьер туннеля снят";
// "Барьер туннеля: ИИ-адреса выходят только через IFACE (адресов: N)"
std::string guardInForceEvent(const std::string& iface, size_t addresses);

// How often the guard, once loaded, is checked to be still in place when
// nothing about it changed (a change is loaded at once).
inline constexpr double kGuardCheckSec = 5;

// Loads a cut-off's block when "use_pf" is on, enabling filtering first
// while the service holds no enable token; true when it is in force (or
// off). Without "use_pf" the guard stays as it is. A failure is an event
// (once, until a load succeeds). The caller holds `mu` exclusively.
bool loadBlock(Daemon& d);
// While a cut-off is in force: checks that its block (or, without
// "use_pf", the guard) is still in place and loads it again when it is not
// (an event says so). The caller holds `mu` exclusively.
void keepBlockInForce(Daemon& d);
// Ends a cut-off's block: back to the guard when one is due (one load
// replaces the one with the other), else the block is lifted and the
// enable token given back; true when the cut-off's block is gone. When the
// lift fails the block stays recorded as loaded (an event says so), so that
// the next pass or start lifts it. The caller holds `mu` exclusively.
bool liftBlock(Daemon& d);

// The guard's rules as the service's state asks for them now: the
// addresses of a cut-off, let out through the tunnel only. Nothing when no
// guard is due: "tunnel_guard" off, no tunnel found yet, no address to
// guard, or the service stopping. The caller holds `mu`.
std::optional<platform::BlockRules> wantedGuard(const Daemon& d);
// Whether the block holds the guard now. The caller holds `mu`.
bool guardHeld(const Daemon& d);
// Brings the guard in line with wantedGuard: loaded at once when its
// tunnel or addresses changed, checked every kGuardCheckSec otherwise and
// loaded again when gone, lifted when no longer due. Nothing while a
// cut-off's block stands in its place or an earlier run's leftovers await
// their release. The caller holds `mu` exclusively.
void holdGuard(Daemon& d);
// The tunnel `iface` (a tunnel interface of the system) was found sound:
// the guard follows it before anything else. Takes `mu`.
void followTunnel(Daemon& d, const std::string& iface);

}  // namespace qb
