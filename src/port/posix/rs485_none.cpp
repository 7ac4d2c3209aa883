// Platforms without the driver's RS-485 mode refuse it; RTS switched by the
// program (rs485_requests.cpp) still works.
#include <cerrno>

#include "diagnostics/failure.h"
#include "port/posix/rs485.h"

namespace qx318::posix {

int GetDriverRs485(int, Rs485Record *) {
  errno = ENOTTY;
  return -1;
}

int SetDriverRs485(int, const Rs485Record &) {
  errno = ENOTTY;
  return -1;
}

bool KernelRs485::Enable(int, uint32_t, uint32_t) {
  SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                      "this system's serial drivers have no RS-485 mode: use rs485 software or an "
                      "adapter that switches direction itself");
  return false;
}

void KernelRs485::Restore(int) {}

}  // namespace qx318::posix
