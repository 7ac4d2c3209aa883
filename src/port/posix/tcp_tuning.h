// What the kernel knows about a TCP connection, how it acknowledges, and the
// socket flags only some systems have, in one place: Linux has the figures,
// the switch and the flags; elsewhere the network port falls back to fixed
// figures, the stack's own acknowledgements and the portable calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qx318::posix {

// The connection's round-trip figures in milliseconds, as the kernel keeps
// them (the smoothed round trip and the retransmission time-out, which
// already holds the round trip's variance).
struct RoundTrip {
  uint32_t smoothed_ms = 0;
  uint32_t retransmission_timeout_ms = 0;
};

// None where the kernel does not tell.
std::optional<RoundTrip> RoundTripOf(int fd);

// Acknowledges what arrived at once instead of delaying the acknowledgement
// for a reply to ride on: a server that sends with Nagle's algorithm holds
// its next small segment until the last one is acknowledged. Linux leaves
// this mode again by itself, so it is asked for after every receive.
void AcknowledgeAtOnce(int fd);

// Bytes sent but not yet acknowledged by the peer (what is still in flight
// or queued); none where the kernel does not tell.
std::optional<uint32_t> UnacknowledgedBytes(int fd);

// A non-blocking stream socket that is closed on exec; -1, with errno, when
// none could be made.
int OpenStreamSocket(int family, int protocol);

// send() on a non-blocking socket that never raises SIGPIPE: a server that
// went away is a failed write, not the end of the caller's process.
ssize_t SendWithoutSignal(int fd, const void *bytes, size_t count);

}  // namespace qx318::posix
