// The RS-485 mode of a serial driver: the driver raises RTS while it sends,
// so that a transceiver switched by RTS talks only then. Kept in a file of
// its own: the driver request (TIOCSRS485) is Linux's.
#pragma once

#include <array>
#include <cstdint>

namespace qx318::posix {

// The driver's RS-485 settings as found, put back by Restore.
class KernelRs485 {
 public:
  // Turns the driver's RS-485 mode on: RTS raised while sending, dropped
  // after, with the delays (the driver counts whole milliseconds: a delay is
  // rounded up to them). Does not block. False, with the failure recorded
  // (SetConverterFailure) and the driver as it was, when the driver has no
  // such mode (a pseudo-terminal, many USB adapters) or refuses it.
  bool Enable(int fd, uint32_t delay_before_us, uint32_t delay_after_us);
  // Puts back what Enable found; nothing when Enable did not succeed.
  void Restore(int fd);

 private:
  std::array<uint8_t, 32> found_{};  // the driver's record, as the kernel lays it out
  bool changed_ = false;
};

}  // namespace qx318::posix
