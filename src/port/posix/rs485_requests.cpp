// The direction-control requests as the system makes them: the driver's
// RS-485 record from the platform's file, the modem lines and the drain
// through the requests every POSIX terminal has.
#include <sys/ioctl.h>
#include <termios.h>

#include "port/posix/rs485.h"

namespace qx318::posix {
namespace {

int ReadModemLines(int fd, int *lines) { return ioctl(fd, TIOCMGET, lines); }

int RaiseRts(int fd) {
  int rts = TIOCM_RTS;
  return ioctl(fd, TIOCMBIS, &rts);
}

int DropRts(int fd) {
  int rts = TIOCM_RTS;
  return ioctl(fd, TIOCMBIC, &rts);
}

int Drain(int fd) { return tcdrain(fd); }

constexpr DirectionRequests kSystemRequests{GetDriverRs485, SetDriverRs485, ReadModemLines,
                                            RaiseRts,       DropRts,        Drain};

}  // namespace

const DirectionRequests &SystemDirectionRequests() { return kSystemRequests; }

}  // namespace qx318::posix
