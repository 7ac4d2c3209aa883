#include "port/posix/com_port_control.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "port/posix/dcb_rules.h"

namespace qx318::posix {
namespace {

constexpr size_t kSendChunk = 1024;

uint8_t ParityCode(uint8_t parity) {
  if (parity == kOddParity) return telnet::kParityOdd;
  if (parity == kEvenParity) return telnet::kParityEven;
  return telnet::kParityNone;
}

uint8_t FlowControlCode(const Dcb &dcb) {
  if (UsesHardwareFlowControl(dcb)) return telnet::kControlHardware;
  if (dcb.flags & kDcbOutX) return telnet::kControlXonXoff;
  return telnet::kControlNoFlowControl;
}

telnet::ComPortReport WantedReport(const Dcb &dcb) {
  telnet::ComPortReport wanted;
  wanted.baud_rate = dcb.BaudRate;
  wanted.data_size = dcb.ByteSize;
  wanted.parity = ParityCode(dcb.Parity);
  wanted.stop_size = dcb.StopBits == kOneStopBit ? telnet::kStopBitsOne : telnet::kStopBitsTwo;
  wanted.flow_control = FlowControlCode(dcb);
  return wanted;
}

bool AllReported(const telnet::ComPortReport &report) {
  return report.baud_rate >= 0 && report.data_size >= 0 && report.parity >= 0 &&
         report.stop_size >= 0 && report.flow_control >= 0;
}

bool SameSettings(const telnet::ComPortReport &a, const telnet::ComPortReport &b) {
  return a.baud_rate == b.baud_rate && a.data_size == b.data_size && a.parity == b.parity &&
         a.stop_size == b.stop_size && a.flow_control == b.flow_control;
}

}  // namespace

bool LooksLikeTelnetNegotiation(const uint8_t *bytes, size_t count) {
  return count >= 2 && bytes[0] == telnet::kIac && bytes[1] >= telnet::kWill &&
         bytes[1] <= telnet::kDont;
}

std::unique_ptr<StreamProtocol> MakeComPortControl() {
  return std::unique_ptr<StreamProtocol>(new (std::nothrow) ComPortControl());
}

void ComPortControl::Reset() {
  decoder_ = telnet::Decoder();
  replies_size_ = 0;
  purge_waiting_ = false;
}

bool ComPortControl::SetUp(ConnectionLink &link, Deadline deadline) {
  if (!SendControl(link, telnet::kClientGreeting, sizeof telnet::kClientGreeting, deadline)) {
    return false;
  }
  while (!decoder_.com_port_accepted() && !decoder_.com_port_refused()) {
    if (!link.ReceiveDuringSetup(deadline, NetworkError::kNoComPort)) return false;
  }
  if (decoder_.com_port_refused() || !decoder_.com_port_accepted()) {
    link.Fail(NetworkError::kNoComPort);
    return false;
  }
  return true;
}

// Half a command would leave the server's decoder out of step with
// everything after it.
bool ComPortControl::SendControl(ConnectionLink &link, const uint8_t *bytes, size_t count,
                                 Deadline deadline) {
  if (FlushReplies(link, deadline) && link.Send(bytes, count, deadline) == count) return true;
  link.Break(NetworkError::kNotReading);
  return false;
}

size_t ComPortControl::Decode(const uint8_t *received, size_t size, uint8_t *data) {
  const size_t count = decoder_.Feed(received, size, data);
  QueueReplies();
  return count;
}

// Sent when the socket takes them now; the rest go before the next write,
// so that a read never waits on the server's reading.
bool ComPortControl::AnswerNow(ConnectionLink &link) {
  return FlushReplies(link, Clock::now()) || !link.broken();
}

void ComPortControl::QueueReplies() {
  const size_t size = decoder_.reply_size();
  // Every reply is one three-byte command; only whole ones are queued.
  const size_t room = (kReplyQueueSize - replies_size_) / 3 * 3;
  const size_t taken = std::min(size, room);
  std::memcpy(replies_ + replies_size_, decoder_.reply(), taken);
  replies_size_ += taken;
  decoder_.ClearReply();
}

// Sends the queued replies that the socket takes before the deadline; true
// when none is left.
bool ComPortControl::FlushReplies(ConnectionLink &link, Deadline deadline) {
  if (replies_size_ == 0) return true;
  const size_t sent = link.Send(replies_, replies_size_, deadline);
  std::memmove(replies_, replies_ + sent, replies_size_ - sent);
  replies_size_ -= sent;
  return replies_size_ == 0;
}

bool ComPortControl::AwaitLineReport(ConnectionLink &link, const telnet::ComPortReport &wanted,
                                     Deadline deadline) {
  while (!AllReported(decoder_.report())) {
    // Bytes from the device while the line changes are dropped, as a local
    // port's change drops them; the open purges right after anyway.
    link.DropReceived();
    if (!link.ReceiveDuringSetup(deadline, NetworkError::kLineNotConfirmed)) return false;
  }
  link.DropReceived();
  if (SameSettings(decoder_.report(), wanted)) return true;
  link.Fail(NetworkError::kLineRefused);
  link.failure().asked_rate = static_cast<uint32_t>(wanted.baud_rate);
  link.failure().confirmed_rate = decoder_.report().baud_rate;
  return false;
}

bool ComPortControl::ApplyLine(ConnectionLink &link, const Dcb &dcb, Deadline deadline) {
  const telnet::ComPortReport wanted = WantedReport(dcb);
  uint8_t message[7 * telnet::kLongestCommand];
  size_t size = 0;
  size += telnet::ComPortCommand32(telnet::kSetBaudRate, dcb.BaudRate, message + size);
  size += telnet::ComPortCommand(telnet::kSetDataSize, dcb.ByteSize, message + size);
  size += telnet::ComPortCommand(telnet::kSetParity, ParityCode(dcb.Parity), message + size);
  size += telnet::ComPortCommand(telnet::kSetStopSize, static_cast<uint8_t>(wanted.stop_size),
                                 message + size);
  size += telnet::ComPortCommand(telnet::kSetControl, static_cast<uint8_t>(wanted.flow_control),
                                 message + size);
  // DTR and RTS follow the record, as on a local port. A server whose device
  // has no modem lines may leave these unanswered, so no answer is awaited
  // for them.
  size += telnet::ComPortCommand(
      telnet::kSetControl,
      (dcb.flags & kDcbDtrControlMask) ? telnet::kControlDtrOn : telnet::kControlDtrOff,
      message + size);
  if (!UsesRtsHandshake(dcb)) {
    size += telnet::ComPortCommand(
        telnet::kSetControl,
        (dcb.flags & kDcbRtsControlMask) ? telnet::kControlRtsOn : telnet::kControlRtsOff,
        message + size);
  }
  decoder_.ForgetReport();
  return SendControl(link, message, size, deadline) && AwaitLineReport(link, wanted, deadline);
}

// Moves the replies and the purge that wait into out (room bytes; replies
// that do not fit are sent first, within deadline); returns their size.
size_t ComPortControl::TakeWaitingControl(ConnectionLink &link, uint8_t *out, size_t room,
                                          Deadline deadline) {
  const size_t purge_size = purge_waiting_ ? telnet::kLongestCommand : 0;
  if (replies_size_ + purge_size > room && !FlushReplies(link, deadline)) {
    // The purge must precede the request; a server that takes neither fails
    // the write.
    link.Break(NetworkError::kNotReading);
    return 0;
  }
  size_t size = replies_size_;
  std::memcpy(out, replies_, replies_size_);
  replies_size_ = 0;
  if (purge_waiting_) {
    size += telnet::ComPortCommand(telnet::kPurgeData, telnet::kPurgeReceiveBuffer, out + size);
    purge_waiting_ = false;
  }
  return size;
}

// Sends what TakeWaitingControl would have put before a request.
bool ComPortControl::SendBeforeRead(ConnectionLink &link, Deadline deadline) {
  if (!purge_waiting_) return true;
  uint8_t control[kReplyQueueSize + telnet::kLongestCommand];
  const size_t size = TakeWaitingControl(link, control, sizeof control, deadline);
  if (link.broken()) return false;
  return size == 0 || SendControl(link, control, size, deadline);
}

// The Telnet commands that wait (replies, the purge) go out in the
// request's segment: a packet less, and on a link that delays each packet
// differently the request no longer waits behind the one before it.
uint32_t ComPortControl::WriteData(ConnectionLink &link, const uint8_t *bytes, uint32_t count,
                                   Deadline deadline) {
  uint8_t escaped[kSendChunk];
  size_t prefix = TakeWaitingControl(link, escaped, sizeof escaped / 2, deadline);
  uint32_t done = 0;
  while (done < count && !link.broken()) {
    size_t escaped_size = 0;
    const size_t taken = telnet::Escape(bytes + done, count - done, escaped + prefix,
                                        sizeof escaped - prefix, &escaped_size);
    const size_t sent = link.Send(escaped, prefix + escaped_size, deadline);
    if (sent < prefix) {
      // Half a command leaves the server's decoder out of step.
      link.Break(NetworkError::kNotReading);
      break;
    }
    const size_t data_sent = sent - prefix;
    prefix = 0;
    if (data_sent == escaped_size) {
      done += static_cast<uint32_t>(taken);
      continue;
    }
    // Count only the data bytes whose whole escape went out.
    size_t whole = 0;
    for (size_t i = 0; i < taken; ++i) {
      const size_t size = bytes[done + i] == telnet::kIac ? 2 : 1;
      if (whole + size > data_sent) {
        done += static_cast<uint32_t>(i);
        break;
      }
      whole += size;
    }
    break;
  }
  return done;
}

}  // namespace qx318::posix
