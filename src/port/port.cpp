#include "port/port.h"

#include <algorithm>

#include "diagnostics/failure.h"
#include "diagnostics/trace.h"
#include "port/converter.h"

namespace qx318 {
namespace {

constexpr uint32_t kPurgeBeforeWrite = kPurgeTxAbort | kPurgeRxAbort;
constexpr uint32_t kEventMask = kEventRxChar | kEventTxEmpty;

// 8N1, binary, no flow control of any kind, DTR and RTS off; bits 15-31 of
// the flags and every other field keep what the converter reported.
void ApplyLineSettings(Dcb &dcb, uint32_t baud_rate) {
  dcb.DCBlength = kDcbLength;
  dcb.BaudRate = baud_rate;
  dcb.flags = (dcb.flags & ~kDcbBits1To14) | kDcbBinary;
  dcb.ByteSize = 8;
  dcb.Parity = kNoParity;
  dcb.StopBits = kOneStopBit;
}

// Each configuration step that the converter refuses names itself, unless
// the converter said more precisely why.
bool ConfigurePort(const ConverterBackend &converter, PortHandle port, uint32_t baud_rate) {
  Dcb dcb{};
  ClearConverterFailure();
  if (!converter.get_comm_state(port, &dcb)) {
    return FailWithConverterReason(QX318_FAIL_LINE_SETTINGS, "the line settings could not be read");
  }
  ApplyLineSettings(dcb, baud_rate);
  if (!converter.set_comm_state(port, &dcb)) {
    return FailWithConverterReason(QX318_FAIL_LINE_SETTINGS,
                                   "the line settings (8N1 at %u baud) were refused", baud_rate);
  }

  CommTimeouts timeouts{kReadIntervalTimeoutMs, kReadTotalTimeoutMultiplierMs,
                        kReadTotalTimeoutConstantMs, 0, 0};
  if (!converter.set_comm_timeouts(port, &timeouts)) {
    return FailWithConverterReason(QX318_FAIL_TIMEOUTS, "the time-outs were refused");
  }
  if (!converter.setup_comm(port, kQueueSize, kQueueSize)) {
    return FailWithConverterReason(QX318_FAIL_QUEUES, "queues of %u bytes were refused",
                                   kQueueSize);
  }
  if (!converter.purge_comm(port, kPurgeBeforeWrite)) {
    return FailWithConverterReason(QX318_FAIL_PURGE, "the purge at open was refused");
  }
  if (!converter.set_comm_mask(port, kEventMask)) {
    return FailWithConverterReason(QX318_FAIL_EVENT_MASK, "the event mask was refused");
  }
  return true;
}

bool ApplyOptions(const ConverterBackend &converter, PortHandle port, uint32_t baud_rate,
                  const PortOptions &options) {
  ClearConverterFailure();
  if (!converter.set_direction_control(port, &options)) {
    return FailWithConverterReason(QX318_FAIL_LINE_SETTINGS,
                                   "the RS-485 direction control was refused");
  }
  PortRecord record{};
  record.options = options;
  record.baud_rate = baud_rate;
  if (!converter.set_port_record(port, &record)) {
    return FailWithConverterReason(QX318_FAIL_LINE_SETTINGS, "the port's options were refused");
  }
  return true;
}

uint32_t Counted(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

ReadResult WholeRead(uint64_t count) {
  return ReadResult{true, Counted(count), Counted(count), 0, QX318_FAIL_NONE};
}

// A read that moved fewer bytes than asked: the port layer's reason is
// recorded, and the figures go back to the caller, which may name the field
// it was reading ("no answer", "cut short").
ReadResult ShortRead(uint64_t done, uint64_t count, uint64_t started, bool record_reason) {
  const uint64_t elapsed = MonotonicMilliseconds() - started;
  const ReadResult result{false, Counted(done), Counted(count), elapsed, ConverterFailureCode()};
  if (!record_reason) return result;
  if (result.received == 0) {
    (void)FailWithConverterReason(QX318_FAIL_NO_ANSWER, "no byte within %llu ms",
                                  static_cast<unsigned long long>(elapsed));
  } else {
    (void)FailWithConverterReason(QX318_FAIL_ANSWER_CUT_SHORT, "%u of %u bytes after %llu ms",
                                  result.received, result.wanted,
                                  static_cast<unsigned long long>(elapsed));
  }
  return result;
}

// A read's bytes go one after the other into the caller's buffer; bytes that
// are thrown away go into a scratch area, each piece over the one before.
struct ReadTarget {
  uint8_t *bytes;
  uint32_t scratch_size;  // 0: bytes has room for the whole read
  const PieceObserver *observer;
  // false: the bytes are no answer's (a settle, an echo); the caller traces
  // them and names a short read itself
  bool into_answer = true;

  uint8_t *PieceAt(uint64_t done) const { return scratch_size != 0 ? bytes : bytes + done; }
  uint32_t PieceSize(uint64_t left) const {
    return static_cast<uint32_t>(scratch_size != 0 ? std::min<uint64_t>(left, scratch_size) : left);
  }
};

struct Piece {
  uint32_t received;
  bool ended_early;  // before its total time-out: the gap, or a failed line
};

// The clocks of some platforms tick in steps of about 16 ms; a piece that
// ends this close to its total time-out has run it.
constexpr uint64_t kClockSlackMs = 50;

uint64_t ReadTotalMs(uint64_t count) {
  return kReadTotalTimeoutConstantMs + uint64_t{kReadTotalTimeoutMultiplierMs} * count;
}

// One converter read of up to count bytes that gives up total_ms (at least
// 1: a total of 0 would mean no total at all) after it began, at started,
// or 100 ms after a byte with no other one behind it. Only a piece that came
// back short needs to know how long it took: most reads are whole, and then
// they read the clock no more.
Piece ReadPiece(const ConverterBackend &converter, PortHandle port, uint8_t *bytes, uint32_t count,
                uint32_t total_ms, uint64_t started) {
  CommTimeouts timeouts{kReadIntervalTimeoutMs, 0, total_ms, 0, 0};
  if (!converter.set_comm_timeouts(port, &timeouts)) return {0, true};
  uint32_t received = 0;
  (void)converter.read_file(port, bytes, count, &received, nullptr);
  if (received >= count) return {count, false};
  const uint64_t took = MonotonicMilliseconds() - started;
  return {received, took + kClockSlackMs < total_ms};
}

// count bytes (at least 1) within limit_ms, in pieces as port.h describes.
ReadResult ReadInPieces(PortHandle port, const ReadTarget &target, uint64_t count,
                        uint64_t limit_ms) {
  const ConverterBackend &converter = Converter();
  const uint64_t started = MonotonicMilliseconds();
  uint64_t piece_started = started;
  uint64_t done = 0;
  uint64_t left_ms = limit_ms;
  ClearConverterFailure();
  while (left_ms > 0) {
    const uint32_t size = target.PieceSize(count - done);
    const auto total_ms = static_cast<uint32_t>(std::min<uint64_t>(kFirstByteWaitMs, left_ms));
    uint8_t *piece_bytes = target.PieceAt(done);
    const Piece piece = ReadPiece(converter, port, piece_bytes, size, total_ms, piece_started);
    if (target.into_answer && AnyPortTraced()) TraceReceived(piece_bytes, piece.received);
    if (target.observer != nullptr && piece.received != 0) {
      target.observer->on_piece(target.observer->context, piece_bytes, piece.received);
    }
    done += piece.received;
    if (done == count) return WholeRead(count);
    if (piece.received == 0) break;
    if (piece.received < size && piece.ended_early) break;
    piece_started = MonotonicMilliseconds();
    const uint64_t spent = piece_started - started;
    left_ms = spent < limit_ms ? limit_ms - spent : 0;
  }
  return ShortRead(done, count, started, target.into_answer);
}

PortRecord RecordOf(const ConverterBackend &converter, PortHandle port) {
  PortRecord record{};
  if (!converter.get_port_record(port, &record)) record.options.settle_ms = 0;
  return record;
}

// A late answer may still be on its way: the next request must wait for it.
void MarkLineUnsettled(PortHandle port) {
  const ConverterBackend &converter = Converter();
  PortRecord record = RecordOf(converter, port);
  if (record.line_unsettled) return;
  record.line_unsettled = true;
  (void)converter.set_port_record(port, &record);
}

ReadResult NotingShortRead(PortHandle port, const ReadResult &result) {
  if (!result.complete) MarkLineUnsettled(port);
  return result;
}

// The longest a settle waits in all while bytes keep coming: a device that
// never stops talking must not hold the next call for ever.
constexpr uint64_t kSettleAtMostMs = 10000;
constexpr uint32_t kSettleScratchSize = 256;

// Waits until no byte came for settle_ms and drops what came meanwhile;
// the bytes go to the trace as dropped, not into the next answer. Nothing
// here fails the exchange: a line that never goes quiet is still purged.
// A read gives up after 1.1 s without a byte, so a longer settle time takes
// several reads; the quiet counts from the end of the last read that
// brought a byte.
void SettleLine(PortHandle port, uint32_t settle_ms) {
  const uint64_t started = MonotonicMilliseconds();
  uint64_t quiet_since = started;
  bool dropped = false;
  uint8_t scratch[kSettleScratchSize];
  for (;;) {
    const uint64_t now = MonotonicMilliseconds();
    const uint64_t quiet_for = now - quiet_since;
    if (quiet_for >= settle_ms || now - started >= kSettleAtMostMs) break;
    const ReadResult read = ReadInPieces(port, ReadTarget{scratch, sizeof scratch, nullptr, false},
                                         sizeof scratch, settle_ms - quiet_for);
    if (read.received == 0) continue;
    dropped = true;
    if (AnyPortTraced()) TraceSettled(scratch, read.received);
    quiet_since = MonotonicMilliseconds();
  }
  if (!dropped && AnyPortTraced()) TraceSettled(scratch, 0);
}

uint32_t ByteTimesMs(uint32_t count, uint32_t baud_rate) {
  // Start bit, eight data bits and a stop bit.
  constexpr uint64_t kBitsPerByte = 10;
  const uint64_t rate = baud_rate != 0 ? baud_rate : 300;
  return static_cast<uint32_t>((uint64_t{count} * kBitsPerByte * 1000 + rate - 1) / rate);
}

constexpr uint32_t kEchoPieceSize = 64;

// Reads back the request an echoing adapter gives back, piece by piece, and
// compares it. The echo must be in within the time the request takes on the
// line plus the first-byte wait.
bool ReadEcho(PortHandle port, const uint8_t *bytes, uint32_t count, uint32_t baud_rate) {
  const uint64_t limit_ms = uint64_t{ByteTimesMs(count, baud_rate)} + kFirstByteWaitMs;
  const uint64_t started = MonotonicMilliseconds();
  uint32_t done = 0;
  while (done < count) {
    uint8_t echo[kEchoPieceSize];
    const uint32_t size = std::min(count - done, kEchoPieceSize);
    const uint64_t spent = MonotonicMilliseconds() - started;
    const ReadResult read = ReadInPieces(port, ReadTarget{echo, 0, nullptr, false}, size,
                                         spent < limit_ms ? limit_ms - spent : 0);
    if (AnyPortTraced()) TraceEcho(echo, read.received);
    for (uint32_t i = 0; i < read.received; ++i) {
      if (echo[i] != bytes[done + i]) {
        MarkLineUnsettled(port);
        return Fail(QX318_FAIL_ECHO_MISMATCH,
                    "the bus gave back 0x%02x where the request had 0x%02x at byte %u: another "
                    "sender or a collision",
                    echo[i], bytes[done + i], done + i);
      }
    }
    done += read.received;
    if (!read.complete) {
      MarkLineUnsettled(port);
      return Fail(QX318_FAIL_NO_ECHO,
                  "no echo of the request within %llu ms (%u of %u bytes came back): is the "
                  "adapter one that echoes?",
                  static_cast<unsigned long long>(limit_ms), done, count);
    }
  }
  return true;
}

}  // namespace

bool WritePort(PortHandle port, const uint8_t *bytes, uint32_t count) {
  const ConverterBackend &converter = Converter();
  PortRecord record = RecordOf(converter, port);
  if (record.line_unsettled) {
    if (record.options.settle_ms != 0) SettleLine(port, record.options.settle_ms);
    record.line_unsettled = false;
    (void)converter.set_port_record(port, &record);
  }
  // Every request starts from a purged converter; a failed purge does not
  // stop the write.
  (void)converter.purge_comm(port, kPurgeBeforeWrite);
  uint32_t written = 0;
  ClearConverterFailure();
  (void)converter.write_file(port, bytes, count, &written, nullptr);
  if (AnyPortTraced()) TraceRequest(bytes, count, written);
  if (written != count) {
    MarkLineUnsettled(port);
    return FailWithConverterReason(QX318_FAIL_WRITE_SHORT, "request written: %u of %u bytes",
                                   written, count);
  }
  return !record.options.echo || ReadEcho(port, bytes, count, record.baud_rate);
}

ReadResult ReadPort(PortHandle port, uint8_t *bytes, uint32_t count) {
  return ReadPortWithin(port, bytes, count, ReadTotalMs(count));
}

ReadResult ReadPortWithin(PortHandle port, uint8_t *bytes, uint32_t count, uint64_t limit_ms) {
  if (count == 0) {
    // Nothing to wait for: one read of nothing, which the converter answers
    // at once, and complete whatever it reports.
    uint32_t received = 0;
    (void)Converter().read_file(port, bytes, 0, &received, nullptr);
    return WholeRead(0);
  }
  return NotingShortRead(port, ReadInPieces(port, ReadTarget{bytes, 0, nullptr}, count,
                                            std::min(limit_ms, ReadTotalMs(count))));
}

ReadResult DiscardFromPort(PortHandle port, uint64_t count, uint8_t *scratch, uint32_t scratch_size,
                           const PieceObserver *observer) {
  if (count == 0) return WholeRead(0);
  if (scratch == nullptr || scratch_size == 0) {
    return ReadResult{false, 0, Counted(count), 0, QX318_FAIL_NONE};
  }
  // A refused answer is drained to its end, and a late rest of it may follow.
  MarkLineUnsettled(port);
  return ReadInPieces(port, ReadTarget{scratch, scratch_size, observer}, count, ReadTotalMs(count));
}

bool OpenConfiguredPort(const char *description, uint32_t baud_rate, const PortOptions &options,
                        PortHandle *port_out) {
  const ConverterBackend &converter = Converter();
  ClearConverterFailure();
  PortHandle port =
      converter.create_file(description, kGenericRead | kGenericWrite, 0, nullptr, kOpenExisting,
                            kFileAttributeNormal | kOpenByDescription, nullptr);
  if (port == QX318_INVALID_PORT) {
    return FailWithConverterReason(QX318_FAIL_NOT_FOUND, "no converter \"%s\" could be opened",
                                   description);
  }
  if (!ConfigurePort(converter, port, baud_rate) ||
      !ApplyOptions(converter, port, baud_rate, options)) {
    (void)converter.close_handle(port);
    return false;
  }
  *port_out = port;
  return true;
}

void ClosePortHandle(PortHandle port) { (void)Converter().close_handle(port); }

void NoteRefusedAnswer(PortHandle port, int32_t code) {
  switch (code) {
    case QX318_FAIL_NO_START_BYTE:
    case QX318_FAIL_ANSWER_TOO_LONG:
    case QX318_FAIL_WRONG_LENGTH:
    case QX318_FAIL_CRC_MISMATCH:
    case QX318_FAIL_FLASH_NOT_CONFIRMED:
    case QX318_FAIL_CAPACITY:
      MarkLineUnsettled(port);
      return;
    default:
      return;
  }
}

}  // namespace qx318
