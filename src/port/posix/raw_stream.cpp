// The raw stream (tcp://): the bytes on the connection are the data, in
// both directions, with nothing else on it.
#include <cstring>
#include <new>

#include "port/posix/stream_protocol.h"

namespace qx318::posix {
namespace {

// The raw stream: the bytes are the data, and a server that opens with a
// Telnet negotiation serves another scheme.
class RawStream final : public StreamProtocol {
 public:
  void Reset() override {}
  bool SetUp(ConnectionLink &, Deadline) override { return true; }
  // The line is what the server's configuration sets.
  bool ApplyLine(ConnectionLink &, const Dcb &, Deadline) override { return true; }
  size_t Decode(const uint8_t *received, size_t size, uint8_t *data) override {
    std::memcpy(data, received, size);
    return size;
  }
  bool AnswerNow(ConnectionLink &) override { return true; }
  NetworkError OpeningNegotiation(const uint8_t *bytes, size_t count) const override {
    return LooksLikeTelnetNegotiation(bytes, count) ? NetworkError::kTelnetOnRaw
                                                    : NetworkError::kNone;
  }
  void Purged() override {}
  bool SendBeforeRead(ConnectionLink &, Deadline) override { return true; }
  uint32_t WriteData(ConnectionLink &link, const uint8_t *bytes, uint32_t count,
                     Deadline deadline) override {
    return static_cast<uint32_t>(link.Send(bytes, count, deadline));
  }
};

}  // namespace

std::unique_ptr<StreamProtocol> MakeRawStream() {
  return std::unique_ptr<StreamProtocol>(new (std::nothrow) RawStream());
}

}  // namespace qx318::posix
