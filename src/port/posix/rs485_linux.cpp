/*
 * Linux driver RS-485 requests and KernelRs485. The get and set requests copy the kernel's
 * serial_rs485 to and from the byte record. Enable reads the driver's record through the request
 * table and turns on RS-485 with RTS raised while sending. It stores what it found only once the
 * set succeeds, so Restore can put that back once.
 */
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "diagnostics/failure.h"
#include "port/posix/rs485.h"

namespace qx318::posix {
namespace {

// The byte copies between serial_rs485 and the record depend on this size match.
static_assert(sizeof(serial_rs485) == sizeof(Rs485Record), "the kernel's RS-485 record");

// Records why, with the system's words and what to use instead.
bool Refused(const char *what) {
  SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                      "the serial driver %s (%s): use rs485 software, or an adapter that switches "
                      "direction itself",
                      what, std::strerror(errno));
  return false;
}

// Rounds up, e.g. 1500 us gives 1 + 1 = 2 ms, 1000 gives 1 and 0 stays 0.
uint32_t WholeMilliseconds(uint32_t us) { return us / 1000 + (us % 1000 != 0 ? 1 : 0); }

}  // namespace

int GetDriverRs485(int fd, Rs485Record *record) {
  serial_rs485 found{};
  if (ioctl(fd, TIOCGRS485, &found) != 0) return -1;
  std::memcpy(record->data(), &found, sizeof found);
  return 0;
}

int SetDriverRs485(int fd, const Rs485Record &record) {
  serial_rs485 wanted{};
  std::memcpy(&wanted, record.data(), sizeof wanted);
  return ioctl(fd, TIOCSRS485, &wanted);
}

bool KernelRs485::Enable(int fd, uint32_t delay_before_us, uint32_t delay_after_us) {
  Rs485Record found{};
  if (requests_.get_rs485(fd, &found) != 0) {
    return Refused("has no RS-485 mode");
  }
  serial_rs485 wanted{};
  std::memcpy(&wanted, found.data(), sizeof wanted);
  wanted.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  // With RTS_AFTER_SEND cleared, RTS drops after sending.
  wanted.flags &= ~static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
  wanted.delay_rts_before_send = WholeMilliseconds(delay_before_us);
  wanted.delay_rts_after_send = WholeMilliseconds(delay_after_us);
  Rs485Record record{};
  std::memcpy(record.data(), &wanted, sizeof wanted);
  if (requests_.set_rs485(fd, record) != 0) {
    return Refused("refused its RS-485 mode");
  }
  // If the set was refused, changed_ stays false and Restore does nothing.
  found_ = found;
  changed_ = true;
  return true;
}

void KernelRs485::Restore(int fd) {
  if (!changed_) return;
  (void)requests_.set_rs485(fd, found_);
  // A second Restore then sends nothing.
  changed_ = false;
}

}  // namespace qx318::posix
