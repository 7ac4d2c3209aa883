// <asm/termbits.h> defines its own struct termios and clashes with
// <termios.h> and <sys/ioctl.h>, so this file includes neither and declares
// ioctl itself.
#include "input_speed_linux.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace qx318::test {

uint32_t InputSpeedOf(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ispeed;
}

}  // namespace qx318::test
