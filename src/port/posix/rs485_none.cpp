// Platforms without the driver's RS-485 mode refuse it.
#include "diagnostics/failure.h"
#include "port/posix/rs485.h"

namespace qx318::posix {

bool KernelRs485::Enable(int, uint32_t, uint32_t) {
  SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                      "this system's serial drivers have no RS-485 mode: use rs485 software or an "
                      "adapter that switches direction itself");
  return false;
}

void KernelRs485::Restore(int) {}

}  // namespace qx318::posix
