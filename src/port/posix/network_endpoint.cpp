#include "port/posix/network_endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "port/posix/tcp_tuning.h"

namespace qx318::posix {
namespace {

constexpr std::string_view kRawScheme = "tcp://";
constexpr std::string_view kComPortScheme = "rfc2217://";
constexpr size_t kCloseSinkSize = 4096;
// How often the close looks whether the server acknowledged everything.
constexpr std::chrono::milliseconds kAcknowledgementPoll{5};

// What ser2net says, and then hangs up, to a client that comes while another
// holds the port ("Port already in use", unless the connection kicks the old
// user out) or its device ("Port's device already in use").
constexpr std::string_view kPortInUseText = "already in use";
constexpr size_t kPortInUseLineMax = 64;

// Any event, hang-up and error included: the receive that follows tells
// what it was.
bool SomethingCame(Wait wait) { return wait != Wait::kTimedOut && wait != Wait::kFailed; }

bool IsPortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// A non-blocking connect that waits at most until deadline; the socket, or
// -1 with the reason in *error.
int ConnectTo(const addrinfo &address, Clock::time_point deadline, int *error) {
  const int fd = OpenStreamSocket(address.ai_family, address.ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // A request goes out at once instead of waiting for the answer to the last.
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int result = 0;
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    result = errno;
    if (result == EINPROGRESS || result == EINTR) {
      const Wait wait = WaitFor(fd, POLLOUT, deadline);
      socklen_t size = sizeof result;
      if (wait == Wait::kTimedOut) {
        result = ETIMEDOUT;
      } else if (wait == Wait::kFailed || getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size)) {
        result = errno;
      }
    }
  }
  if (result != 0) {
    close(fd);
    *error = result;
    return -1;
  }
  return fd;
}

}  // namespace

bool IsNetworkDescription(const char *description) {
  const std::string_view text(description);
  return text.starts_with(kRawScheme) || text.starts_with(kComPortScheme);
}

// scheme://HOST:PORT, an IPv6 address in brackets; nothing after the port.
bool ParseEndpoint(std::string_view description, Endpoint *out) {
  out->com_port = description.starts_with(kComPortScheme);
  description.remove_prefix(out->com_port ? kComPortScheme.size() : kRawScheme.size());
  std::string_view host;
  std::string_view rest;
  if (description.starts_with('[')) {
    const size_t close = description.find(']');
    if (close == std::string_view::npos) return false;
    host = description.substr(1, close - 1);
    rest = description.substr(close + 1);
  } else {
    const size_t colon = description.find(':');
    if (colon == std::string_view::npos) return false;
    host = description.substr(0, colon);
    rest = description.substr(colon);
  }
  if (host.empty() || !rest.starts_with(':') || !IsPortNumber(rest.substr(1))) return false;
  out->host.assign(host);
  out->port.assign(rest.substr(1));
  return true;
}

// EADDRNOTAVAIL stays with the routes: a host whose network this machine has
// no source address for (IPv6 without a global address) is as unreachable as
// one without a route.
NetworkError ErrorOfConnect(int error) {
  switch (error) {
    case ECONNREFUSED:
      return NetworkError::kRefused;
    case ETIMEDOUT:
      return NetworkError::kConnectTimedOut;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return NetworkError::kUnreachable;
    default:
      return NetworkError::kSystem;
  }
}

// Tries every address the name resolves to (IPv6 and IPv4 alike) in the
// resolver's order, each with its share of what is left of the bound.
int ConnectToAny(const std::string &host, const std::string &service, Clock::time_point deadline,
                 NetworkError *error, int *system_error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *addresses = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
    *error = NetworkError::kNotResolved;
    return -1;
  }
  size_t left = 0;
  for (const addrinfo *a = addresses; a != nullptr; a = a->ai_next) ++left;
  int fd = -1;
  int last_error = ETIMEDOUT;
  for (const addrinfo *a = addresses; a != nullptr && fd < 0; a = a->ai_next, --left) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    fd = ConnectTo(*a, now + (deadline - now) / left, &last_error);
  }
  freeaddrinfo(addresses);
  if (fd < 0) {
    *error = ErrorOfConnect(last_error);
    *system_error = last_error;
  }
  return fd;
}

bool LooksLikePortInUse(const uint8_t *bytes, size_t count) {
  if (count == 0 || bytes[0] != 'P') return false;
  const std::string_view first(reinterpret_cast<const char *>(bytes),
                               std::min(count, kPortInUseLineMax));
  return first.substr(0, first.find('\r')).find(kPortInUseText) != std::string_view::npos;
}

// A connection that is given up on goes with a reset: nothing still queued
// on it may reach the server, where it would be answered late.
void CloseAbortively(int fd) {
  const linger abort_at_once{1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  close(fd);
}

bool CloseConnectionGracefully(int fd, Clock::time_point deadline) {
  // Until the server has acknowledged every byte; what arrives meanwhile is
  // read and dropped, so that the close never finds unread bytes (which
  // would make it a reset).
  uint8_t sink[kCloseSinkSize];
  bool delivered = false;
  bool server_closed = false;
  while (!server_closed) {
    const std::optional<uint32_t> unacknowledged = UnacknowledgedBytes(fd);
    delivered = !unacknowledged || *unacknowledged == 0;
    if (delivered) break;
    if (Clock::now() >= deadline) break;
    const Deadline next_look = Earliest(Clock::now() + kAcknowledgementPoll, deadline);
    if (SomethingCame(WaitFor(fd, POLLIN, next_look))) {
      server_closed = recv(fd, sink, sizeof sink, 0) == 0;
    }
  }
  // Then says it is done and waits for the server to close its side.
  if (!server_closed) (void)shutdown(fd, SHUT_WR);
  while (!server_closed && SomethingCame(WaitFor(fd, POLLIN, deadline))) {
    const ssize_t got = recv(fd, sink, sizeof sink, 0);
    server_closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
  }
  close(fd);
  return delivered;
}

}  // namespace qx318::posix
