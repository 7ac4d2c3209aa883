#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "port/posix/tcp_tuning.h"

namespace qx318::posix {

std::optional<RoundTrip> RoundTripOf(int) { return std::nullopt; }

void AcknowledgeAtOnce(int) {}

std::optional<uint32_t> UnacknowledgedBytes(int) { return std::nullopt; }

// The flags set after the socket is made, as POSIX offers them; the systems
// without MSG_NOSIGNAL have SO_NOSIGPIPE.
int OpenStreamSocket(int family, int protocol) {
  const int fd = socket(family, SOCK_STREAM, protocol);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    close(fd);
    return -1;
  }
#ifdef SO_NOSIGPIPE
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

ssize_t SendWithoutSignal(int fd, const void *bytes, size_t count) {
#ifdef MSG_NOSIGNAL
  return send(fd, bytes, count, MSG_NOSIGNAL);
#else
  return send(fd, bytes, count, 0);
#endif
}

}  // namespace qx318::posix
