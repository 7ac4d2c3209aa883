/*
 * Linux implementations of the TCP tuning calls: round-trip figures from TCP_INFO, immediate
 * acknowledgement via TCP_QUICKACK, queued outgoing bytes via SIOCOUTQ, and sockets and sends
 * whose flags are set in the very call.
 */
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "port/posix/tcp_tuning.h"

namespace qx318::posix {

std::optional<RoundTrip> RoundTripOf(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // The kernel reports microseconds.
  return RoundTrip{info.tcpi_rtt / 1000, info.tcpi_rto / 1000};
}

void AcknowledgeAtOnce(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::optional<uint32_t> UnacknowledgedBytes(int fd) {
  int queued = 0;
  // A negative count is taken as unknown rather than cast to a huge unsigned figure.
  if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<uint32_t>(queued);
}

int OpenStreamSocket(int family, int protocol) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

ssize_t SendWithoutSignal(int fd, const void *bytes, size_t count) {
  // MSG_DONTWAIT keeps this send from blocking even on a socket without O_NONBLOCK.
  return send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace qx318::posix
