#include "port/posix/network_failure.h"

#include <cstring>

#include "diagnostics/failure.h"

namespace qx318::posix {

// A refused and an unreachable connection get codes of their own: the one
// means a wrong port number or a server that is not running, the other a
// wrong address or a broken network, and a caller acts differently on each.
// A name that does not resolve (mistyped, or the resolver itself failing)
// and a connect nobody answered (a host that is down, a firewall that drops,
// a server too busy) do not say which, so they keep the general code.
void NoteNetworkFailure(const char *description, const NetworkFailure &failure,
                        const char *context) {
  const char *d = description;
  const char *c = context;
  switch (failure.error) {
    case NetworkError::kBadDescription:
      SetConverterFailure(QX318_FAIL_NOT_FOUND, "\"%s\" is not scheme://HOST:PORT", d);
      break;
    case NetworkError::kNotResolved:
      SetConverterFailure(QX318_FAIL_CONNECTION, "%s: the host name did not resolve%s", d, c);
      break;
    case NetworkError::kRefused:
      SetConverterFailure(QX318_FAIL_CONNECTION_REFUSED,
                          "%s: the connection was refused (no server on that port)%s", d, c);
      break;
    case NetworkError::kUnreachable:
      SetConverterFailure(QX318_FAIL_HOST_UNREACHABLE, "%s: the host is unreachable (%s)%s", d,
                          std::strerror(failure.system_error), c);
      break;
    case NetworkError::kConnectTimedOut:
      SetConverterFailure(QX318_FAIL_CONNECTION, "%s: no answer to the connection within %u ms%s",
                          d, kNetworkSetupTimeoutMs, c);
      break;
    case NetworkError::kSetupHungUp:
      SetConverterFailure(QX318_FAIL_CONNECTION,
                          "%s: the server hung up while the port was being set up%s", d, c);
      break;
    case NetworkError::kNoComPort:
      SetConverterFailure(QX318_FAIL_WRONG_PROTOCOL,
                          "%s: the server did not agree to com port control (RFC 2217); a raw "
                          "server is opened as tcp://%s",
                          d, c);
      break;
    case NetworkError::kLineNotConfirmed:
      SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                          "%s: the server did not confirm the line settings within %u ms%s", d,
                          kNetworkSetupTimeoutMs, c);
      break;
    case NetworkError::kLineRefused:
      if (failure.confirmed_rate != static_cast<int64_t>(failure.asked_rate)) {
        SetConverterFailure(QX318_FAIL_BAUD_RATE, "%s: the server set %lld baud, not %u%s", d,
                            static_cast<long long>(failure.confirmed_rate), failure.asked_rate, c);
      } else {
        SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                            "%s: the server set other framing or flow control than asked%s", d, c);
      }
      break;
    case NetworkError::kTelnetOnRaw:
      SetConverterFailure(QX318_FAIL_WRONG_PROTOCOL,
                          "%s: the server speaks Telnet; open it as rfc2217://%s", d, c);
      break;
    case NetworkError::kPortInUse:
      SetConverterFailure(QX318_FAIL_PORT_BUSY,
                          "%s: the server serves another client on that port (ser2net lets a new "
                          "client in with kickolduser)%s",
                          d, c);
      break;
    case NetworkError::kHungUp:
      SetConverterFailure(QX318_FAIL_HUNG_UP, "%s: the server closed the connection%s", d, c);
      break;
    case NetworkError::kNotReading:
      SetConverterFailure(QX318_FAIL_CONNECTION, "%s: the server stopped taking what is sent%s", d,
                          c);
      break;
    case NetworkError::kNoMemory:
      SetConverterFailure(QX318_FAIL_NO_MEMORY, "%s: network port record", d);
      break;
    default:
      SetConverterFailure(QX318_FAIL_PORT_ERROR, "%s: a socket call failed (%s)%s", d,
                          std::strerror(failure.system_error), c);
      break;
  }
}

}  // namespace qx318::posix
