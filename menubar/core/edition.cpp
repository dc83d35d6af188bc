#include "menubar/core/edition.h"

#include "menubar/core/control_client.h"
#include "menubar/core/linux_edition.h"
#include "menubar/core/status.h"
#include "menubar/core/views.h"

namespace qb::menubar {

ServicePaths servicePaths(Edition edition) {
  switch (edition) {
    case Edition::Linux:
      return {kLinuxStatusPath, kLinuxControlSocketPath, kLinuxServiceLogPath};
    case Edition::Mac:
      break;
  }
  return {kStatusPath, kControlSocketPath, kServiceLogPath};
}

}  // namespace qb::menubar
