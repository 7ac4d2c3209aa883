// The port code on the test double: what open, close and the two transfer
// primitives ask of the converter, and what they do when it fails.
#include "port/port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "QX318_RS485.h"
#include "fake_converter.h"
#include "protocol/frame.h"

namespace qx318 {
namespace {

using fake::Call;
using fake::FakeConverter;
using fake::Op;

// The order of converter calls that a successful open makes; the failure tests expect a prefix of
// this sequence followed by a close.
const std::vector<Op> kOpenSequence = {Op::kCreateFile,      Op::kGetCommState, Op::kSetCommState,
                                       Op::kSetCommTimeouts, Op::kSetupComm,    Op::kPurgeComm,
                                       Op::kSetCommMask};

// Returns the only logged call of op. A second call is reported and the later one is returned; if
// op was never called, a static default Call is returned so the caller can still read its fields,
// and static keeps that reference valid after the return.
const Call &OnlyCall(const FakeConverter &converter, Op op) {
  const Call *found = nullptr;
  for (const Call &call : converter.calls()) {
    if (call.op == op) {
      EXPECT_EQ(found, nullptr) << fake::OpName(op) << " called more than once";
      found = &call;
    }
  }
  if (found == nullptr) {
    ADD_FAILURE() << fake::OpName(op) << " never called";
    static const Call none{op};
    return none;
  }
  return *found;
}

// port_ starts at this value, so a failed open can be shown to have left the caller's handle
// untouched.
PortHandle const kSentinelHandle = reinterpret_cast<PortHandle>(static_cast<uintptr_t>(0x77));

class OpenPort : public ::testing::Test {
 protected:
  int32_t Open(uint32_t baud = 115200) { return QX318_OpenPort("QX318 Converter", baud, &port_); }

  FakeConverter converter_;
  PortHandle port_ = kSentinelHandle;
};

// Every configuration step must act on the handle that CreateFile returned, and that same handle
// is the one handed back to the caller.
TEST_F(OpenPort, CallsEveryConfigurationStepOnTheOpenedHandle) {
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(port_, converter_.handle());
  EXPECT_EQ(converter_.ops(), kOpenSequence);
  for (const Call &call : converter_.calls()) {
    if (call.op != Op::kCreateFile) {
      EXPECT_EQ(call.port, converter_.handle()) << OpName(call.op);
    }
  }
}

TEST_F(OpenPort, CreatesTheConverterByDescriptionForReadAndWrite) {
  ASSERT_EQ(Open(), 1);
  const Call &create = OnlyCall(converter_, Op::kCreateFile);
  EXPECT_EQ(create.description, "QX318 Converter");
  // GENERIC_READ | GENERIC_WRITE, the read and write access the test name asks for.
  EXPECT_EQ(create.access, 0xC0000000u);
  EXPECT_EQ(create.share, 0u);
  EXPECT_TRUE(create.security_null);
  EXPECT_EQ(create.creation, 3u);
  EXPECT_EQ(create.flags, 0x82u);
  EXPECT_TRUE(create.template_null);
}

// At open the read time-outs allow a 100 ms gap, 100 ms per byte and 1000 ms in all; ReadPort
// later replaces them with its own values.
TEST_F(OpenPort, SetsTimeOutsQueuesPurgeAndEvents) {
  ASSERT_EQ(Open(), 1);
  const CommTimeouts &timeouts = OnlyCall(converter_, Op::kSetCommTimeouts).timeouts;
  EXPECT_EQ(timeouts.ReadIntervalTimeout, 100u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 100u);
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);
  const Call &setup = OnlyCall(converter_, Op::kSetupComm);
  EXPECT_EQ(setup.count, 1024u);
  EXPECT_EQ(setup.out_queue, 1024u);
  EXPECT_EQ(OnlyCall(converter_, Op::kPurgeComm).count, 3u);
  EXPECT_EQ(OnlyCall(converter_, Op::kSetCommMask).count, 5u);
}

// The line record: what open changes, over several records the converter
// might report and several caller rates.
struct LineCase {
  // The flags word the fake reports through GetCommState before open changes it.
  uint32_t reported_flags;
  uint32_t baud;
};

class OpenPortLine : public OpenPort, public ::testing::WithParamInterface<LineCase> {};

TEST_P(OpenPortLine, ChangesOnlyFramingAndFlowControl) {
  const LineCase line = GetParam();
  Dcb &reported = converter_.reported_dcb();
  reported.flags = line.reported_flags;
  // Nonzero values in the reserved and character fields make it visible if open clears them rather
  // than keeping them.
  reported.wReserved = 0x1111;
  reported.wReserved1 = 0x2222;
  reported.ErrorChar = 0x3F;
  reported.EofChar = 0x1A;
  // A copy taken before the open, since the fake's reported record could change during it.
  const Dcb before = reported;

  ASSERT_EQ(Open(line.baud), 1);
  const Dcb &set = OnlyCall(converter_, Op::kSetCommState).dcb;
  // 28 is the size of the Win32 DCB record.
  EXPECT_EQ(set.DCBlength, 28u);
  EXPECT_EQ(set.BaudRate, line.baud);
  EXPECT_EQ(set.flags & 1u, 1u) << "binary mode";
  EXPECT_EQ(set.flags & 0x7FFEu, 0u) << "parity check, flow control, DTR/RTS, error handling";
  // For example, reported flags 0xFFFFFFFE must be set as 0xFFFF8001: bits 15-31 are kept, bit 0
  // is set and bits 1-14 are cleared.
  EXPECT_EQ(set.flags & 0xFFFF8000u, line.reported_flags & 0xFFFF8000u) << "bits 15-31 kept";
  EXPECT_EQ(set.ByteSize, 8);
  EXPECT_EQ(set.Parity, 0);
  // StopBits 0 means one stop bit in the DCB record.
  EXPECT_EQ(set.StopBits, 0);
  EXPECT_EQ(set.wReserved, before.wReserved);
  EXPECT_EQ(set.XonLim, before.XonLim);
  EXPECT_EQ(set.XoffLim, before.XoffLim);
  EXPECT_EQ(set.XonChar, before.XonChar);
  EXPECT_EQ(set.XoffChar, before.XoffChar);
  EXPECT_EQ(set.ErrorChar, before.ErrorChar);
  EXPECT_EQ(set.EofChar, before.EofChar);
  EXPECT_EQ(set.EvtChar, before.EvtChar);
  EXPECT_EQ(set.wReserved1, before.wReserved1);
}

// The rates include 1 and 0xFFFFFFFF, which show that the caller's rate is passed on unchecked;
// 0x8000 and 0x7FFF sit on either side of the kept/cleared boundary.
INSTANTIATE_TEST_SUITE_P(Records, OpenPortLine,
                         ::testing::Values(LineCase{0xFFFFFFFEu, 115200}, LineCase{0, 9600},
                                           LineCase{0x12345678u, 250000}, LineCase{0xAAAA5555u, 1},
                                           LineCase{0x8000u, 0xFFFFFFFFu},
                                           LineCase{0x7FFFu, 3000000}));

// A failed configuration step closes exactly the handle that was opened,
// stops there and stores nothing.
class OpenPortFailure : public OpenPort, public ::testing::WithParamInterface<Op> {};

TEST_P(OpenPortFailure, ClosesTheOpenedHandleAndStoresNothing) {
  const Op failing = GetParam();
  // Only the chosen step fails; every step before it succeeds.
  converter_.FailCall(failing);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(port_, kSentinelHandle);

  // For example, if kSetupComm fails, the log must be CreateFile, GetCommState, SetCommState,
  // SetCommTimeouts, SetupComm and then CloseHandle.
  std::vector<Op> expected;
  for (Op op : kOpenSequence) {
    expected.push_back(op);
    if (op == failing) break;
  }
  expected.push_back(Op::kCloseHandle);
  EXPECT_EQ(converter_.ops(), expected);
  // The close must be given the handle that CreateFile produced.
  EXPECT_EQ(converter_.calls().back().port, converter_.handle());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, OpenPortFailure,
                         ::testing::Values(Op::kGetCommState, Op::kSetCommState,
                                           Op::kSetCommTimeouts, Op::kSetupComm, Op::kPurgeComm,
                                           Op::kSetCommMask),
                         [](const auto &test) { return std::string(fake::OpName(test.param)); });

// Nothing was opened, so nothing may be closed: the log holds CreateFile alone.
TEST_F(OpenPort, ConverterNotFoundClosesNothing) {
  converter_.FailOpen();
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(port_, kSentinelHandle);
  EXPECT_EQ(converter_.ops(), std::vector<Op>{Op::kCreateFile});
}

// Both null checks come before the converter is asked.
TEST_F(OpenPort, NullArgumentsMakeNoConverterCall) {
  EXPECT_EQ(QX318_OpenPort("QX318 Converter", 115200, nullptr), 0);
  EXPECT_EQ(QX318_OpenPort(nullptr, 115200, &port_), 0);
  EXPECT_EQ(port_, kSentinelHandle);
  EXPECT_TRUE(converter_.calls().empty());
}

// The options record: a cleared one (or none) is QX318_OpenPort; each fault
// of the record is refused before the converter is asked, naming itself.
struct OptionsCase {
  // Used as the test name and, through PrintTo, as the printed parameter.
  const char *what;
  QX318_PortOptions given;
  // Whether the open must succeed; the three fields that follow are the values then expected in
  // the fake's port record.
  bool opens;
  bool echo;
  DirectionControl direction;
  uint32_t settle_ms;
  const char *detail;  // of a refusal
};

// Without this overload, gtest would print the raw bytes of the struct in failure messages.
void PrintTo(const OptionsCase &c, std::ostream *os) { *os << c.what; }

// The size of the record as this header knows it; the refusal cases give a smaller value.
constexpr uint32_t kSize = sizeof(QX318_PortOptions);

class OpenWithOptions : public OpenPort, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(OpenWithOptions, KeepsWhatTheRecordAsksOrRefusesItBeforeAnyCall) {
  const OptionsCase &c = GetParam();
  const int32_t opened = QX318_OpenPortWithOptions("QX318 Converter", 115200, &c.given, &port_);
  // The detail is streamed so an unexpected refusal shows its reason.
  ASSERT_EQ(opened == 1, c.opens) << QX318_GetLastFailureDetail();
  if (!c.opens) {
    // Every fault in the options record is reported as a line-settings failure, with a detail that
    // names the fault.
    EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_LINE_SETTINGS);
    EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find(c.detail), std::string::npos)
        << QX318_GetLastFailureDetail();
    // A refused record must cause no converter call at all.
    EXPECT_TRUE(converter_.calls().empty());
    EXPECT_EQ(port_, kSentinelHandle);
    return;
  }
  EXPECT_EQ(converter_.ops(), kOpenSequence);
  EXPECT_EQ(converter_.record().options.echo, c.echo);
  EXPECT_EQ(converter_.record().options.direction, c.direction);
  EXPECT_EQ(converter_.record().options.settle_ms, c.settle_ms);
  EXPECT_EQ(converter_.record().baud_rate, 115200u);
  EXPECT_FALSE(converter_.record().line_unsettled);
}

// Records are written as {size, flags, two RTS delays, settle time}. Settle time counts only with
// QX318_OPTION_SETTLE_TIME, so 50 without the flag still gives the default; RTS delays are
// accepted only together with kernel direction control.
INSTANTIATE_TEST_SUITE_P(
    Records, OpenWithOptions,
    ::testing::Values(
        OptionsCase{"cleared",
                    {kSize, 0, 0, 0, 0},
                    true,
                    false,
                    DirectionControl::kAsItIs,
                    QX318_DEFAULT_SETTLE_MS,
                    ""},
        OptionsCase{"echo",
                    {kSize, QX318_OPTION_ECHO, 0, 0, 0},
                    true,
                    true,
                    DirectionControl::kAsItIs,
                    QX318_DEFAULT_SETTLE_MS,
                    ""},
        OptionsCase{"settle_0",
                    {kSize, QX318_OPTION_SETTLE_TIME, 0, 0, 0},
                    true,
                    false,
                    DirectionControl::kAsItIs,
                    0,
                    ""},
        OptionsCase{"settle_ignored_without_flag",
                    {kSize, 0, 0, 0, 50},
                    true,
                    false,
                    DirectionControl::kAsItIs,
                    QX318_DEFAULT_SETTLE_MS,
                    ""},
        OptionsCase{"kernel_with_delays",
                    {kSize, QX318_OPTION_RS485_KERNEL, 10, 20, 0},
                    true,
                    false,
                    DirectionControl::kKernel,
                    QX318_DEFAULT_SETTLE_MS,
                    ""},
        OptionsCase{"software",
                    {kSize, QX318_OPTION_RS485_SOFTWARE, 0, 0, 0},
                    true,
                    false,
                    DirectionControl::kSoftware,
                    QX318_DEFAULT_SETTLE_MS,
                    ""},
        OptionsCase{"size_too_small",
                    {16, 0, 0, 0, 0},
                    false,
                    false,
                    DirectionControl::kAsItIs,
                    0,
                    "size 16 is smaller than the first version's 20 bytes"},
        OptionsCase{
            "size_zero", {0, 0, 0, 0, 0}, false, false, DirectionControl::kAsItIs, 0, "size 0"},
        OptionsCase{"unknown_flag",
                    {kSize, 0x100, 0, 0, 0},
                    false,
                    false,
                    DirectionControl::kAsItIs,
                    0,
                    "unknown flags 0x100"},
        OptionsCase{"both_directions",
                    {kSize, QX318_OPTION_RS485_KERNEL | QX318_OPTION_RS485_SOFTWARE, 0, 0, 0},
                    false,
                    false,
                    DirectionControl::kAsItIs,
                    0,
                    "kernel and software both"},
        OptionsCase{"delays_without_kernel",
                    {kSize, QX318_OPTION_RS485_SOFTWARE, 5, 0, 0},
                    false,
                    false,
                    DirectionControl::kAsItIs,
                    0,
                    "RTS delays are only for rs485 kernel"}),
    [](const auto &test) { return std::string(test.param.what); });

// A record from a newer header: larger, taken while its new fields are zero.
TEST_F(OpenPort, ALargerRecordIsTakenOnlyWithItsUnknownFieldsClear) {
  // A record from a newer header: the known fields followed by one more field, with size covering
  // both.
  struct Newer {
    QX318_PortOptions known;
    uint32_t unknown;
  } newer{{sizeof(Newer), QX318_OPTION_ECHO, 0, 0, 0}, 0};
  ASSERT_EQ(QX318_OpenPortWithOptions("QX318 Converter", 115200, &newer.known, &port_), 1)
      << QX318_GetLastFailureDetail();
  EXPECT_TRUE(converter_.record().options.echo);
  // A nonzero field beyond the known 20 bytes cannot be understood, so this open must be refused.
  newer.unknown = 1;
  // The sentinel and the cleared log make the checks below apply to the refused open alone.
  port_ = kSentinelHandle;
  converter_.ClearLog();
  EXPECT_EQ(QX318_OpenPortWithOptions("QX318 Converter", 115200, &newer.known, &port_), 0);
  EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find("past the first 20 bytes"),
            std::string::npos)
      << QX318_GetLastFailureDetail();
  EXPECT_TRUE(converter_.calls().empty());
}

// Null options are a cleared record: QX318_OpenPort is that open.
TEST_F(OpenPort, NoOptionsOpenAsOpenPort) {
  ASSERT_EQ(QX318_OpenPortWithOptions("QX318 Converter", 115200, nullptr, &port_), 1);
  const std::vector<Op> with_null = converter_.ops();
  const PortRecord record = converter_.record();
  converter_.ClearLog();
  // Resetting the record means the second open's values are its own and not left over from the
  // first open.
  converter_.record() = PortRecord{};
  ASSERT_EQ(Open(), 1);
  EXPECT_EQ(converter_.ops(), with_null);
  EXPECT_EQ(converter_.record().options.settle_ms, record.options.settle_ms);
  EXPECT_EQ(converter_.record().options.echo, record.options.echo);
  EXPECT_EQ(converter_.direction_control()->direction, DirectionControl::kAsItIs);
}

// Direction control the converter refuses fails the open with its reason,
// and the opened handle is closed again.
TEST_F(OpenPort, RefusedDirectionControlClosesTheHandle) {
  converter_.set_refuses_direction_control(true);
  // Kernel direction control is asked for, which is the request the fake is set to refuse.
  QX318_PortOptions options{kSize, QX318_OPTION_RS485_KERNEL, 0, 0, 0};
  EXPECT_EQ(QX318_OpenPortWithOptions("QX318 Converter", 115200, &options, &port_), 0);
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_LINE_SETTINGS);
  EXPECT_STREQ(QX318_GetLastFailureDetail(), "this driver has no RS-485 mode");
  EXPECT_EQ(port_, kSentinelHandle);
  // The handle opened before the refusal is closed as the last call.
  EXPECT_EQ(converter_.ops().back(), Op::kCloseHandle);
}

TEST(ClosePort, NoHandleValuesAreRefusedWithoutACall) {
  FakeConverter converter;
  EXPECT_EQ(QX318_ClosePort(QX318_INVALID_PORT), 0);
  // nullptr is refused like QX318_INVALID_PORT.
  EXPECT_EQ(QX318_ClosePort(nullptr), 0);
  EXPECT_TRUE(converter.calls().empty());
}

TEST(ClosePort, AnyOtherValueIsClosedAndReportsOneEvenWhenTheCloseFails) {
  FakeConverter converter;
  // The second close fails inside the fake; QX318_ClosePort must still return 1 for it.
  converter.FailCall(Op::kCloseHandle, 2);
  // A value the fake never handed out is still passed on to CloseHandle rather than being refused.
  const PortHandle others = reinterpret_cast<PortHandle>(static_cast<uintptr_t>(0x1234));
  const PortHandle handles[] = {converter.handle(), converter.handle(), others};
  for (PortHandle handle : handles) EXPECT_EQ(QX318_ClosePort(handle), 1);
  ASSERT_EQ(converter.ops(), std::vector<Op>(3, Op::kCloseHandle));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(converter.calls()[i].port, handles[i]);
}

class Transfer : public ::testing::Test {
 protected:
  // Each write paired with the call just before it.
  std::vector<std::pair<Call, Call>> WritesWithPredecessor() const {
    std::vector<std::pair<Call, Call>> pairs;
    const auto &calls = converter_.calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == Op::kWriteFile) {
        // A write as the very first call would mean no purge came before it.
        EXPECT_GT(i, 0u) << "a write with nothing before it";
        if (i > 0) pairs.emplace_back(calls[i - 1], calls[i]);
      }
    }
    return pairs;
  }

  FakeConverter converter_;
  // converter_ is declared before port_, so the fake exists when its handle is read here.
  PortHandle port_ = converter_.handle();
};

// Also after a clean exchange, and when the purge itself fails.
TEST_F(Transfer, EveryWriteFollowsAPurgeWithMaskThree) {
  converter_.QueueAnswer(fake::AnswerFrame(std::vector<uint8_t>(15, 1)));
  converter_.QueueAnswer(fake::AnswerFrame(std::vector<uint8_t>(15, 2)));
  // The third purge, the one before SendRequest's write, fails; the write must go ahead anyway.
  converter_.FailCall(Op::kPurgeComm, 3);
  HelloAnswer answer{};
  ASSERT_EQ(QX318_HelloCmd(port_, 1, &answer), 1);
  ASSERT_EQ(QX318_HelloCmd(port_, 1, &answer), 1);
  const uint8_t data[] = {0x55};
  EXPECT_TRUE(SendRequest(port_, 0, 4, data, 1)) << "a failed purge does not stop the write";

  const auto pairs = WritesWithPredecessor();
  // Two hellos and one request give three writes.
  ASSERT_EQ(pairs.size(), 3u);
  for (const auto &[before, write] : pairs) {
    EXPECT_EQ(before.op, Op::kPurgeComm);
    EXPECT_EQ(before.count, 3u);
    EXPECT_EQ(before.port, port_);
    EXPECT_EQ(write.port, port_);
    // Writes are synchronous: no OVERLAPPED record is passed.
    EXPECT_TRUE(write.overlapped_null);
  }
}

TEST_F(Transfer, WriteIsOneCallJudgedByTheReportedCount) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(WritePort(port_, bytes, 5));
  // The second write reports 4 of 5 bytes; a short count is a failure, and the bytes are not sent
  // again.
  converter_.ShortCount(Op::kWriteFile, 4, 2);
  EXPECT_FALSE(WritePort(port_, bytes, 5));
  // The third write fails outright.
  converter_.FailCall(Op::kWriteFile, 3);
  EXPECT_FALSE(WritePort(port_, bytes, 5));
  for (const Call &call : converter_.calls()) {
    if (call.op == Op::kWriteFile) {
      // Every attempt asks for all 5 bytes in a single call.
      EXPECT_EQ(call.count, 5u);
    }
  }
  EXPECT_EQ(converter_.Writes().size(), 3u);
}

// A read whose bytes are all there is one piece: the piece's time-outs (the
// 100 ms gap, no allowance per byte, 1.1 s in all), then one read of the whole
// count. A piece that brings nothing, or stops short before its time is up,
// ends the read. A read of nothing is one read of nothing.
TEST_F(Transfer, ReadIsOneTimedPieceForExactlyTheCount) {
  // Seven bytes are waiting: the 3-byte read takes three, the failed read takes none, and the
  // 5-byte read then finds only four.
  converter_.AddReceivedBytes({1, 2, 3, 4, 5, 6, 7});
  uint8_t bytes[8] = {};
  // A read of nothing makes one ReadFile of 0 bytes and sets no time-outs, which is why the op
  // list below starts with kReadFile.
  EXPECT_TRUE(ReadPort(port_, bytes, 0).complete) << "a read of nothing succeeds";
  const ReadResult whole = ReadPort(port_, bytes, 3);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.received, 3u);
  EXPECT_EQ(whole.wanted, 3u);
  EXPECT_EQ(bytes[2], 3);
  // The third ReadFile overall, the 1-byte read, fails.
  converter_.FailCall(Op::kReadFile, 3);
  const ReadResult failed = ReadPort(port_, bytes, 1);
  EXPECT_FALSE(failed.complete);
  EXPECT_EQ(failed.received, 0u);
  EXPECT_EQ(failed.wanted, 1u);
  // A read that fails outright is reported as no answer; one that stops short below is reported as
  // cut short.
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_NO_ANSWER);
  const ReadResult cut = ReadPort(port_, bytes, 5);
  EXPECT_FALSE(cut.complete) << "only 4 bytes are left: a time-out";
  EXPECT_EQ(cut.received, 4u);
  EXPECT_EQ(cut.wanted, 5u);
  EXPECT_EQ(cut.converter_code, QX318_FAIL_NONE) << "the converter gave no reason of its own";
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_ANSWER_CUT_SHORT);

  EXPECT_EQ(converter_.ops(), (std::vector<Op>{Op::kReadFile, Op::kSetCommTimeouts, Op::kReadFile,
                                               Op::kSetCommTimeouts, Op::kReadFile,
                                               Op::kSetCommTimeouts, Op::kReadFile}));
  std::vector<uint32_t> counts;
  for (const Call &call : converter_.calls()) {
    EXPECT_EQ(call.port, port_);
    if (call.op == Op::kSetCommTimeouts) {
      EXPECT_EQ(call.timeouts.ReadIntervalTimeout, 100u);
      EXPECT_EQ(call.timeouts.ReadTotalTimeoutMultiplier, 0u);
      // 1100 ms in all, 1.1 s, with no allowance per byte.
      EXPECT_EQ(call.timeouts.ReadTotalTimeoutConstant, 1100u);
      EXPECT_EQ(call.timeouts.WriteTotalTimeoutMultiplier, 0u);
      EXPECT_EQ(call.timeouts.WriteTotalTimeoutConstant, 0u);
    } else {
      EXPECT_TRUE(call.overlapped_null);
      counts.push_back(call.count);
    }
  }
  // Each read asks for its whole count in one call: 0, 3, 1 and 5.
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 3, 1, 5}));
}

}  // namespace
}  // namespace qx318
