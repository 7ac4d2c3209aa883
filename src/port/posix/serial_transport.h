// A serial device driven through termios: a path ("/dev/ttyUSB0", a
// pseudo-terminal's slave) or the USB product description of a
// ttyUSB/ttyACM device listed in sysfs.
#pragma once

#include <memory>

#include "port/posix/rs485.h"
#include "port/posix/transport.h"

namespace qx318::posix {

// Opens the device a description names, exclusively and in raw mode; null,
// with the failure recorded, when it cannot. Direction control goes through
// `requests` (the system's, but for a test that watches them), which must
// outlive the transport.
std::unique_ptr<Transport> OpenSerialTransport(
    const char *description, const DirectionRequests &requests = SystemDirectionRequests());

}  // namespace qx318::posix
