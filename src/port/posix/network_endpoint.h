// Where a network port is and how a connection to it is made: the
// description's scheme, host and port, the connect within a bound over
// every address the name resolves to, and the two ways a connection ends:
// gracefully, and abortively when it is given up on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "port/posix/network_failure.h"
#include "port/posix/timed_io.h"

namespace qx318::posix {

struct Endpoint {
  std::string host;
  std::string port;
  bool com_port = false;  // rfc2217:// rather than tcp://
};

// Whether description names a network port (by its scheme), so that it is
// never taken for a device path or a USB product description.
bool IsNetworkDescription(const char *description);

// Reads a description IsNetworkDescription accepts; false when it is not
// scheme://HOST:PORT with a port of 1-65535.
bool ParseEndpoint(std::string_view description, Endpoint *out);

// What a failed connect's errno says.
NetworkError ErrorOfConnect(int error);

// A non-blocking socket connected to host:service, the addresses tried in
// the resolver's order until deadline; -1 with the reason in *error and
// *system_error.
int ConnectToAny(const std::string &host, const std::string &service, Clock::time_point deadline,
                 NetworkError *error, int *system_error);

// Whether a connection's first bytes are the server's word that it serves
// another client on that port (ser2net says so, then hangs up).
bool LooksLikePortInUse(const uint8_t *bytes, size_t count);

// Closes fd with a reset: nothing still queued on it reaches the server.
void CloseAbortively(int fd);

// Waits until the server acknowledged everything written (a request that
// expects no answer must reach the device), says it sends no more, reads and
// drops what still arrives until the server closes too, then closes fd. A
// reset instead would make the server drop what it has not yet written to
// the device. Ends by deadline; false when the server had not acknowledged
// everything by then.
bool CloseConnectionGracefully(int fd, Clock::time_point deadline);

}  // namespace qx318::posix
