// For the simulator (qx318-sim) only; not installed and not part of the
// library's interface. The host tool and every other program get
// tool_support.h, which hands out none of this.
//
// The simulator speaks the wire with the library's own codec, so that both
// ends share one definition of the protocol: the CRC, the 7-bit groups, the
// request encoder, the command codes and the wire constants. Its --device
// line is set up as the library's converter sets its own. The codec headers
// are reached by relative path, so that the simulator needs no include path
// into the library's internals.
#pragma once

#include <cstdint>

#include "../../protocol/command_codes.h"
#include "../../protocol/crc.h"
#include "../../protocol/frame.h"
#include "../../protocol/groups.h"

namespace qx318::tools {

// The serial line as the converter sets it: raw 8N1, no flow control, no
// echo, the rate left as it was. False when fd is no terminal.
bool MakeLineRaw(int fd);

// Sets fd to baud, any rate the library accepts: a rate termios names, any
// other through termios2 where the kernel has it. Checked by reading the
// rate back; false, the line as it was, when the line does not take it.
bool SetLineRate(int fd, uint32_t baud);

}  // namespace qx318::tools
