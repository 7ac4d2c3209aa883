// Direction control of an RS-485 transceiver from the serial port: the
// driver's RS-485 mode (the driver raises RTS while it sends) or RTS switched
// by the program around each write. Every driver and line request that does
// so goes through one table, DirectionRequests, so that a test can see what
// the transport asks of the driver; kernel quirks stay in this file's
// implementations (rs485_linux.cpp, rs485_none.cpp); the modem-line
// requests every POSIX system has are in rs485_requests.cpp.
#pragma once

#include <array>
#include <cstdint>

namespace qx318::posix {

// The kernel's RS-485 record (struct serial_rs485), byte for byte as the
// driver requests take and give it.
using Rs485Record = std::array<uint8_t, 32>;

// The requests direction control makes of a descriptor. Each returns 0 on
// success and -1 with errno set, as the system calls do; none blocks but
// drain, which waits until the output has left the port.
struct DirectionRequests {
  int (*get_rs485)(int fd, Rs485Record *record);        // the driver's RS-485 record
  int (*set_rs485)(int fd, const Rs485Record &record);  // sets it
  int (*read_modem_lines)(int fd, int *lines);          // whether the port has modem lines
  int (*raise_rts)(int fd);
  int (*drop_rts)(int fd);
  int (*drain)(int fd);  // waits until what was written has been sent
};

// The real requests, on this system (rs485_requests.cpp).
const DirectionRequests &SystemDirectionRequests();

// The driver's RS-485 record requests: TIOCGRS485/TIOCSRS485 in
// rs485_linux.cpp; rs485_none.cpp fails them with ENOTTY.
int GetDriverRs485(int fd, Rs485Record *record);
int SetDriverRs485(int fd, const Rs485Record &record);

// The driver's RS-485 settings as found, put back by Restore.
class KernelRs485 {
 public:
  explicit KernelRs485(const DirectionRequests &requests) : requests_(requests) {}

  // Turns the driver's RS-485 mode on: RTS raised while sending, dropped
  // after, with the delays (the driver counts whole milliseconds: a delay is
  // rounded up to them). Does not block. False, with the failure recorded
  // (SetConverterFailure) and the driver as it was, when the driver has no
  // such mode (a pseudo-terminal, many USB adapters) or refuses it.
  bool Enable(int fd, uint32_t delay_before_us, uint32_t delay_after_us);
  // Puts back what Enable found; nothing when Enable did not succeed.
  void Restore(int fd);

 private:
  const DirectionRequests &requests_;
  Rs485Record found_{};  // the driver's record, as the kernel lays it out
  bool changed_ = false;
};

}  // namespace qx318::posix
