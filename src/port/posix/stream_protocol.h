// What runs on a network port's byte stream besides the data: nothing for a
// raw connection (tcp://), the Telnet com port control for rfc2217://. The
// network port (network_port.h) holds one StreamProtocol and never asks
// which; the com port control (com_port_control.*) is the only code that
// knows Telnet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "port/converter.h"
#include "port/posix/network_failure.h"
#include "port/posix/timed_io.h"

namespace qx318::posix {

// What a protocol may ask of the connection under it.
class ConnectionLink {
 public:
  // Sends until everything went or the deadline passed; a send error breaks
  // the connection. Returns the bytes sent.
  virtual size_t Send(const uint8_t *bytes, size_t count, Deadline deadline) = 0;
  // Receives once more while the port is set up; false, with the reason
  // (timed_out when the deadline passed), when nothing more will come.
  virtual bool ReceiveDuringSetup(Deadline deadline, NetworkError timed_out) = 0;
  // Records why the port failed; the connection goes on.
  virtual void Fail(NetworkError error) = 0;
  // Records why, unless the connection is already broken (its first reason
  // stays), and marks it broken.
  virtual void Break(NetworkError error, int system_error = 0) = 0;
  virtual bool broken() const = 0;
  virtual NetworkFailure &failure() = 0;
  // Drops the data bytes received and not yet read.
  virtual void DropReceived() = 0;

 protected:
  ~ConnectionLink() = default;
};

class StreamProtocol {
 public:
  virtual ~StreamProtocol() = default;

  // A fresh connection: nothing of the last one's state stays.
  virtual void Reset() = 0;
  // Agrees with the server on what the protocol needs, before deadline.
  virtual bool SetUp(ConnectionLink &link, Deadline deadline) = 0;
  // Brings the remote line to dcb's settings and waits for the server to
  // confirm them, before deadline.
  virtual bool ApplyLine(ConnectionLink &link, const Dcb &dcb, Deadline deadline) = 0;

  // The data bytes of size received bytes, written to data (room for size);
  // returns their count.
  virtual size_t Decode(const uint8_t *received, size_t size, uint8_t *data) = 0;
  // Answers what the last Decode found that wants an answer, as far as the
  // socket takes it now; false when the connection broke doing so.
  virtual bool AnswerNow(ConnectionLink &link) = 0;
  // What it means when a connection opens with bytes that speak this
  // protocol's negotiation: kNone, or the failure it is.
  virtual NetworkError OpeningNegotiation(const uint8_t *bytes, size_t count) const = 0;

  // The received bytes were purged: the server's are to be, too.
  virtual void Purged() = 0;
  // Sends what must reach the server before a read (the purge), within
  // deadline; false when the connection broke.
  virtual bool SendBeforeRead(ConnectionLink &link, Deadline deadline) = 0;
  // Writes count data bytes, what waits to go before them first; returns
  // the data bytes that went out whole.
  virtual uint32_t WriteData(ConnectionLink &link, const uint8_t *bytes, uint32_t count,
                             Deadline deadline) = 0;
};

// Whether bytes open a Telnet negotiation (a server that speaks Telnet).
bool LooksLikeTelnetNegotiation(const uint8_t *bytes, size_t count);

// The raw stream: data only.
std::unique_ptr<StreamProtocol> MakeRawStream();
// The Telnet com port control; null when it could not be allocated.
std::unique_ptr<StreamProtocol> MakeComPortControl();

}  // namespace qx318::posix
