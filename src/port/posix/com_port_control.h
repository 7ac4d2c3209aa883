// The Telnet com port control (rfc2217://) on a network port's stream: the
// agreement on the option at connect, the line settings and their
// confirmation, the escaping of data, the decoding of what arrives with the
// answers to the server's negotiation, and the purge of the server's
// buffer. A raw connection has none of it (stream_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/portable/telnet_com_port.h"
#include "port/posix/stream_protocol.h"

namespace qx318::posix {

class ComPortControl final : public StreamProtocol {
 public:
  void Reset() override;
  bool SetUp(ConnectionLink &link, Deadline deadline) override;
  bool ApplyLine(ConnectionLink &link, const Dcb &dcb, Deadline deadline) override;
  size_t Decode(const uint8_t *received, size_t size, uint8_t *data) override;
  bool AnswerNow(ConnectionLink &link) override;
  NetworkError OpeningNegotiation(const uint8_t *, size_t) const override {
    return NetworkError::kNone;
  }
  void Purged() override { purge_waiting_ = true; }
  bool SendBeforeRead(ConnectionLink &link, Deadline deadline) override;
  uint32_t WriteData(ConnectionLink &link, const uint8_t *bytes, uint32_t count,
                     Deadline deadline) override;

 private:
  // A command goes out whole or the connection is given up.
  bool SendControl(ConnectionLink &link, const uint8_t *bytes, size_t count, Deadline deadline);
  void QueueReplies();
  bool FlushReplies(ConnectionLink &link, Deadline deadline);
  size_t TakeWaitingControl(ConnectionLink &link, uint8_t *out, size_t room, Deadline deadline);
  bool AwaitLineReport(ConnectionLink &link, const telnet::ComPortReport &wanted,
                       Deadline deadline);

  telnet::Decoder decoder_;
  // Telnet replies waiting for room in the socket: a server that floods
  // requests and stops reading must not hold a read past its time-outs.
  // Whole replies only; what does not fit is not answered.
  static constexpr size_t kReplyQueueSize = 512;
  uint8_t replies_[kReplyQueueSize] = {};
  size_t replies_size_ = 0;
  bool purge_waiting_ = false;  // the server's purge is still to be sent
};

}  // namespace qx318::posix
