#include "port/posix/network_port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/failure.h"
#include "port/posix/dcb_rules.h"
#include "port/posix/tcp_tuning.h"

namespace qx318::posix {
namespace {

using Milliseconds = std::chrono::milliseconds;

// A write without time-outs still ends: a server that does not take n bytes
// within the time a read of n bytes may take is not coming back.
constexpr uint32_t kStalledWriteConstantMs = 1000;
constexpr uint32_t kStalledWriteMultiplierMs = 100;
constexpr size_t kReceiveChunk = 4096;

// Any event, hang-up and error included: the receive that follows tells
// what it was.
bool SomethingCame(Wait wait) { return wait != Wait::kTimedOut && wait != Wait::kFailed; }

}  // namespace

std::unique_ptr<Transport> OpenNetworkTransport(const char *description) {
  NetworkFailure failure;
  std::unique_ptr<NetworkPort> port = NetworkPort::Open(description, &failure);
  if (port == nullptr) NoteNetworkFailure(description, failure, "");
  return port;
}

NetworkPort::NetworkPort(std::string description, std::unique_ptr<StreamProtocol> protocol)
    : description_(std::move(description)), protocol_(std::move(protocol)) {
  line_.DCBlength = kDcbLength;
  line_.flags = kDcbBinary;
  line_.ByteSize = 8;
  line_.Parity = kNoParity;
  line_.StopBits = kOneStopBit;
}

NetworkPort::~NetworkPort() { (void)CloseGracefully(); }

std::unique_ptr<NetworkPort> NetworkPort::Open(const char *description, NetworkFailure *failure) {
  *failure = NetworkFailure{};
  std::unique_ptr<NetworkPort> port;
  try {
    Endpoint endpoint;
    if (!IsNetworkDescription(description) || !ParseEndpoint(description, &endpoint)) {
      failure->error = NetworkError::kBadDescription;
      return nullptr;
    }
    // The one place that tells the schemes apart.
    std::unique_ptr<StreamProtocol> protocol =
        endpoint.com_port ? MakeComPortControl() : MakeRawStream();
    if (protocol == nullptr) {
      failure->error = NetworkError::kNoMemory;
      return nullptr;
    }
    port.reset(new NetworkPort(description, std::move(protocol)));
    port->host_ = std::move(endpoint.host);
    port->service_ = std::move(endpoint.port);
  } catch (...) {  // the strings' allocation
    failure->error = NetworkError::kNoMemory;
    return nullptr;
  }
  if (!port->Connect()) {
    *failure = port->failure_;
    return nullptr;
  }
  return port;
}

bool NetworkPort::ServerRefusedThisConnection() const {
  return failure_.error == NetworkError::kTelnetOnRaw || failure_.error == NetworkError::kPortInUse;
}

void NetworkPort::Fail(NetworkError error, int system_error) {
  // What the first bytes showed explains the hang-up that follows them.
  if (ServerRefusedThisConnection() && error == NetworkError::kHungUp) return;
  failure_ = NetworkFailure{};
  failure_.error = error;
  failure_.system_error = system_error;
}

void NetworkPort::Break(NetworkError error, int system_error) {
  if (!broken_) Fail(error, system_error);
  broken_ = true;
}

void NetworkPort::NoteFailure(const char *context) const {
  NoteNetworkFailure(description_.c_str(), failure_, context);
}

// The same, for a transfer that moved done of count bytes.
void NetworkPort::NoteTransferFailure(const char *what, uint32_t done, uint32_t count) const {
  char context[64];
  std::snprintf(context, sizeof context, "; %s: %u of %u bytes", what, done, count);
  NoteFailure(context);
}

// A connection from scratch: the socket, the protocol's agreement,
// and the line settings applied before, if any; all of it within one bound.
bool NetworkPort::Connect() {
  const auto deadline = Clock::now() + Milliseconds(kNetworkSetupTimeoutMs);
  failure_ = NetworkFailure{};
  broken_ = false;
  unclean_ = false;
  refusal_unreported_ = false;
  last_read_short_ = false;
  first_bytes_size_ = 0;
  received_.Clear();
  received_since_write_ = false;
  protocol_->Reset();
  NetworkError error = NetworkError::kNone;
  int system_error = 0;
  fd_ = ConnectToAny(host_, service_, deadline, &error, &system_error);
  if (fd_ < 0) {
    Break(error, system_error);
    return false;
  }
  if (!protocol_->SetUp(*this, deadline) ||
      (line_applied_ && !protocol_->ApplyLine(*this, line_, deadline))) {
    Abandon();
    return false;
  }
  return true;
}

void NetworkPort::Abandon() {
  if (fd_ >= 0) CloseAbortively(fd_);
  fd_ = -1;
  broken_ = true;
}

bool NetworkPort::Reconnect() {
  Abandon();
  return Connect();
}

// One more receive while the port is set up; false, with the reason, when
// the server hung up or the deadline passed (then the reason is timed_out).
bool NetworkPort::ReceiveDuringSetup(Deadline deadline, NetworkError timed_out) {
  const Received received = Passed(deadline) ? Received::kTimedOut : Receive(deadline);
  if (received == Received::kSome) return true;
  if (received == Received::kTimedOut) {
    Fail(timed_out);
  } else if (failure_.error == NetworkError::kHungUp) {
    Fail(NetworkError::kSetupHungUp);
  }
  return false;
}

// The first bytes a connection brings tell a server that does not serve this
// scheme, or that serves another client, from a device's answer. They are
// looked at again as each piece of them comes.
void NetworkPort::NoteFirstBytes(const uint8_t *bytes, size_t count) {
  if (count == 0 || first_bytes_size_ == kFirstBytesKept) return;
  const size_t kept = std::min(count, kFirstBytesKept - first_bytes_size_);
  std::memcpy(first_bytes_ + first_bytes_size_, bytes, kept);
  first_bytes_size_ += kept;
  bytes = first_bytes_;
  count = first_bytes_size_;
  const NetworkError negotiation = protocol_->OpeningNegotiation(bytes, count);
  if (negotiation != NetworkError::kNone) {
    Break(negotiation);
  } else if (LooksLikePortInUse(bytes, count)) {
    Break(NetworkError::kPortInUse);
  }
}

// Takes what the socket holds now (up to the buffer's room) and decodes it.
// kSome may bring no data byte at all when only Telnet commands came.
NetworkPort::Received NetworkPort::ReceiveOnce() {
  if (fd_ < 0) return Received::kBroken;
  // Full only when nobody reads (a device that talks during the open's
  // negotiation): then the oldest bytes are lost.
  received_.MakeRoom();
  uint8_t chunk[kReceiveChunk];
  const size_t room = std::min<size_t>(sizeof chunk, received_.room_size());
  ssize_t got = 0;
  do {
    got = recv(fd_, chunk, room, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kNothing;
  if (got <= 0) {
    Break(NetworkError::kHungUp, got == 0 ? 0 : errno);
    return Received::kBroken;
  }
  received_since_write_ = true;
  const size_t data = protocol_->Decode(chunk, static_cast<size_t>(got), received_.room());
  NoteFirstBytes(received_.room(), data);
  // What gave the server away is not the device's.
  if (broken_) return Received::kBroken;
  received_.Appended(static_cast<uint32_t>(data));
  return protocol_->AnswerNow(*this) ? Received::kSome : Received::kBroken;
}

// Receives once something arrives or the deadline passes.
NetworkPort::Received NetworkPort::Receive(Deadline deadline) {
  for (;;) {
    const Received received = ReceiveOnce();
    if (received != Received::kNothing) return received;
    const Wait wait = WaitFor(fd_, POLLIN, deadline);
    if (wait == Wait::kTimedOut) return Received::kTimedOut;
    if (wait == Wait::kFailed) {
      Break(NetworkError::kSystem, errno);
      return Received::kBroken;
    }
  }
}

// Sends through the engine's write until everything went or the deadline
// passed; a send error breaks the connection.
size_t NetworkPort::Send(const uint8_t *bytes, size_t count, Deadline deadline) {
  if (broken_) return 0;
  const TransferResult result =
      WriteUntil(fd_, bytes, static_cast<uint32_t>(count), deadline, &SendWithoutSignal);
  if (result.failed) Break(NetworkError::kHungUp, errno);
  return result.count;
}

uint32_t NetworkPort::AllowanceMs() const {
  const std::optional<RoundTrip> trip = RoundTripOf(fd_);
  if (!trip) return kDefaultNetworkAllowanceMs;
  const uint64_t allowance =
      uint64_t{trip->smoothed_ms} + 2 * uint64_t{trip->retransmission_timeout_ms};
  return static_cast<uint32_t>(std::min<uint64_t>(allowance, kMaxNetworkAllowanceMs));
}

uint32_t NetworkPort::TakeReadAhead(uint8_t *bytes, uint32_t count) {
  const uint32_t took = received_.Take(bytes, count);
  if (took > 0) last_byte_at_ = Clock::now();
  return took;
}

ReadStep NetworkPort::Pull(uint8_t *bytes, uint32_t wanted) {
  // Bytes that came before the connection ended are still read; after them
  // the read fails at once instead of waiting out its time-out.
  if (broken_ || fd_ < 0) return {0, true, false};
  if (!protocol_->SendBeforeRead(*this, Clock::now() + Milliseconds(kStalledWriteConstantMs))) {
    return {0, true, false};  // broken now
  }
  (void)ReceiveOnce();
  const uint32_t took = TakeReadAhead(bytes, wanted);
  // A server that sends nothing but Telnet commands does not stretch the
  // read past its time-outs: that is no byte, and the engine's deadlines
  // still run.
  return {took, took == 0 && (broken_ || fd_ < 0), false};
}

Wait NetworkPort::Await(Deadline deadline) {
  // More is wanted than came: acknowledge what came at once, so that a
  // server holding the rest for that acknowledgement (Nagle's algorithm)
  // does not wait for a delayed one. A whole answer in one segment needs
  // no acknowledgement of its own: it rides on the next request.
  if (received_since_write_) AcknowledgeAtOnce(fd_);
  const Wait wait = WaitFor(fd_, POLLIN, deadline);
  if (wait == Wait::kFailed) Break(NetworkError::kSystem, errno);
  return SomethingCame(wait) ? Wait::kReady : wait;
}

TransferResult NetworkPort::Read(uint8_t *bytes, uint32_t count, const CommTimeouts &timeouts) {
  if (count == 0) return {};
  ReadExtras extras;
  // A pause of the stream is the line's gap, or the network's: an answer
  // held by Nagle's algorithm at the server, a segment sent again.
  if (!ReturnsAtOnce(timeouts) && fd_ >= 0) extras.allowance_ms = AllowanceMs();
  // A read that goes on with an answer whose last read came back short while
  // its bytes flowed keeps the gap from that answer's last byte: a stream
  // that stopped is not given a fresh first-byte wait because the stop fell
  // at the end of a piece (the network's longer waits make that likely).
  if (stream_flowing_) extras.gap_from = last_byte_at_;
  ReadSource &source = *this;
  const TransferResult result = ReadWithTimeouts(source, bytes, count, timeouts, extras);
  // A read that a later one continues (a long answer read in pieces) is no
  // failure; the last read of an exchange decides.
  last_read_short_ = result.count < count;
  // Whichever deadline ended it: the caller may take a read that the gap
  // ended after the serial total for one that ran out of time, and go on.
  stream_flowing_ = last_read_short_ && !broken_ && (result.count > 0 || stream_flowing_);
  if (result.failed) {
    refusal_unreported_ = false;
    NoteTransferFailure("answer read", result.count, count);
  }
  return result;
}

TransferResult NetworkPort::Write(const uint8_t *bytes, uint32_t count,
                                  const CommTimeouts &timeouts) {
  TransferResult result;
  stream_flowing_ = false;
  const auto start = Clock::now();
  Deadline deadline = TotalDeadline(start, timeouts.WriteTotalTimeoutMultiplier,
                                    timeouts.WriteTotalTimeoutConstant, count, 0);
  if (!deadline) {
    deadline = TotalDeadline(start, kStalledWriteMultiplierMs, kStalledWriteConstantMs, count, 0);
  }
  received_since_write_ = false;
  if (!broken_) result.count = protocol_->WriteData(*this, bytes, count, deadline);
  if (result.count < count) {
    unclean_ = true;
    if (!broken_ && failure_.error == NetworkError::kNone) Fail(NetworkError::kNotReading);
  }
  result.failed = broken_;
  if (result.failed) {
    refusal_unreported_ = false;
    NoteTransferFailure("request written", result.count, count);
  }
  return result;
}

bool NetworkPort::LineSettings(Dcb *dcb) {
  *dcb = line_;
  return true;
}

bool NetworkPort::ApplyLineSettings(const Dcb &dcb) {
  if (SetLine(dcb)) return true;
  if (failure_.error != NetworkError::kNone) NoteFailure("");
  return false;
}

bool NetworkPort::SetLine(const Dcb &dcb) {
  if (broken_ || dcb.BaudRate == 0 || !IsOfferedFraming(dcb)) return false;
  if (!protocol_->ApplyLine(*this, dcb, Clock::now() + Milliseconds(kNetworkSetupTimeoutMs))) {
    return false;
  }
  line_ = dcb;
  line_.DCBlength = kDcbLength;
  line_applied_ = true;
  return true;
}

// Empties what the buffer and the socket hold now, taking Telnet commands in
// it as they come; bytes that arrive later belong to what follows. False
// when data was left unread (the last exchange did not take all its answer,
// or something else talked) or the connection failed.
bool NetworkPort::DiscardReceived() {
  bool nothing_left = received_.size() == 0;
  received_.Clear();
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
  while (queued > 0 && !broken_) {
    if (Receive(Clock::now()) != Received::kSome) break;
    nothing_left = nothing_left && received_.size() == 0;
    received_.Clear();
    queued -= static_cast<int>(kReceiveChunk);
  }
  return nothing_left && !broken_;
}

bool NetworkPort::SetDirectionControl(const PortOptions &) {
  SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                      "%s: the RS-485 direction of a port served over the network is set where it "
                      "is served (ser2net's rs485 option), not by rs485 options here",
                      description_.c_str());
  return false;
}

bool NetworkPort::PurgeReceived() {
  stream_flowing_ = false;
  const bool was_broken = broken_;
  const bool clean = fd_ >= 0 && !broken_ && !unclean_ && !last_read_short_;
  const bool discarded = clean && DiscardReceived();
  // A server that says, among the bytes discarded here, that it serves
  // another client (or speaks Telnet on a raw port) has answered this
  // connection: a fresh one would hide that behind a silent line, so the
  // next transfer reports it (however many purges come first, the open's
  // and the exchange's), and the purge after that connects anew.
  if (!was_broken && broken_ && ServerRefusedThisConnection()) refusal_unreported_ = true;
  if (refusal_unreported_) return true;
  if (!discarded && !Reconnect()) return false;
  // The server's purge goes out with the request that follows (or before a
  // read, should one come first).
  protocol_->Purged();
  return true;
}

bool NetworkPort::Close() {
  (void)CloseGracefully();
  return true;
}

bool NetworkPort::CloseGracefully() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (broken_) {
    close(fd);
    return true;
  }
  return CloseConnectionGracefully(fd, Clock::now() + Milliseconds(kNetworkCloseTimeoutMs));
}

}  // namespace qx318::posix
