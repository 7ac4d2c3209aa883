// The input rate of a terminal as the Linux kernel reports it (termios2),
// for the suites that check that a rate change reached both directions.
#pragma once

#include <cstdint>

namespace qx318::test {

// 0 when the kernel does not tell.
uint32_t InputSpeedOf(int fd);

}  // namespace qx318::test
