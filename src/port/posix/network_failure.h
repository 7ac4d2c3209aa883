// Why a network port failed, and the sentence the converter records for it,
// in one place: the port and its protocol parts name a NetworkError, the
// text is written here.
#pragma once

#include <cstdint>

namespace qx318::posix {

// The connect and the port's set-up (the Telnet negotiation, the line
// settings) wait at most this long.
inline constexpr uint32_t kNetworkSetupTimeoutMs = 3000;

// Why a network port failed to open or to go on.
enum class NetworkError {
  kNone,
  kBadDescription,    // not scheme://HOST:PORT with a port of 1-65535
  kNotResolved,       // the host name did not resolve
  kRefused,           // every address refused the connection
  kUnreachable,       // no route to the host or its network, or no source address
  kConnectTimedOut,   // no address answered within the bound
  kSetupHungUp,       // the server hung up while the port was being set up
  kNoComPort,         // the server refused or never agreed to com port control
  kLineNotConfirmed,  // the server did not confirm the line settings in time
  kLineRefused,       // the server confirmed other line settings than asked
  kTelnetOnRaw,       // a tcp:// port whose server speaks Telnet
  kPortInUse,         // the server serves another client on that port
  kHungUp,            // the server closed the connection, or it failed
  kNotReading,        // the server stopped taking what is sent to it
  kNoMemory,
  kSystem,  // a socket call failed; errno tells
};

struct NetworkFailure {
  NetworkError error = NetworkError::kNone;
  int system_error = 0;         // errno, where one applies
  uint32_t asked_rate = 0;      // kLineRefused: the rate asked for
  int64_t confirmed_rate = -1;  //   and the one the server confirmed
};

// Records why a network port failed, with what the caller was doing
// (context, may be empty), as the converter library's last error would say
// it.
void NoteNetworkFailure(const char *description, const NetworkFailure &failure,
                        const char *context);

}  // namespace qx318::posix
