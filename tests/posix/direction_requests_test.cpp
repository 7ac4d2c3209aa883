// What the serial transport asks of the driver for direction control, seen
// through its table of requests: the descriptor is a pseudo-terminal's
// slave, the RS-485 record and RTS requests go to a recording driver here.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/failure.h"
#include "port/platform.h"
#include "port/port.h"
#include "port/posix/rs485.h"
#include "port/posix/serial_transport.h"
#include "pty_device.h"

namespace qx318 {
namespace {

using posix::DirectionRequests;
using posix::Rs485Record;

// The driver the requests reach: what it holds, what it was asked, in order.
struct RecordingDriver {
  bool has_rs485_mode = true;
  int refuse_set_with = 0;  // errno of a refused TIOCSRS485; 0: accepted
  serial_rs485 record{};    // what the driver holds now
  std::vector<serial_rs485> records_set;
  std::vector<std::string> calls;
  int master_fd = -1;  // the far side: what has left the port by each request
};

// The requests are plain function pointers: they reach the test's driver
// through this one pointer, set by the fixture for its test's lifetime.
RecordingDriver *g_driver = nullptr;

// Bytes the far side has received by now, waiting (bounded) for at least
// `expected` of them, as a pseudo-terminal passes them on a little later.
int BytesArrived(int master_fd, int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int available = 0;
  while (ioctl(master_fd, FIONREAD, &available) == 0 && available < expected &&
         std::chrono::steady_clock::now() < until) {
    pollfd wait{master_fd, POLLIN, 0};
    (void)poll(&wait, 1, 10);
  }
  return available;
}

// Notes a line request, with how many bytes had reached the far side by
// then when `awaited` is not negative (waiting for that many at most).
int Note(const char *request, int awaited) {
  std::string call = request;
  if (awaited >= 0) call += ", sent " + std::to_string(BytesArrived(g_driver->master_fd, awaited));
  g_driver->calls.push_back(call);
  return 0;
}

const DirectionRequests kRecordingRequests{
    [](int, Rs485Record *out) {
      g_driver->calls.push_back("get-rs485");
      if (!g_driver->has_rs485_mode) {
        errno = ENOTTY;
        return -1;
      }
      std::memcpy(out->data(), &g_driver->record, sizeof g_driver->record);
      return 0;
    },
    [](int, const Rs485Record &in) {
      g_driver->calls.push_back("set-rs485");
      if (g_driver->refuse_set_with != 0) {
        errno = g_driver->refuse_set_with;
        return -1;
      }
      std::memcpy(&g_driver->record, in.data(), sizeof g_driver->record);
      g_driver->records_set.push_back(g_driver->record);
      return 0;
    },
    [](int, int *lines) {
      g_driver->calls.push_back("modem-lines");
      *lines = TIOCM_DTR | TIOCM_RTS;
      return 0;
    },
    [](int) { return Note("raise-rts", 0); },
    [](int) { return Note("drop-rts", -1); },
    [](int) { return Note("drain", 5); },
};

bool SameBytes(const serial_rs485 &a, const serial_rs485 &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A record as a driver might hold it before the open: another program's
// RS-485 settings, with bits this library does not touch and a non-zero tail.
serial_rs485 RecordFoundInTheDriver() {
  serial_rs485 found{};
  found.flags = SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
  found.delay_rts_before_send = 7;
  found.delay_rts_after_send = 9;
  std::memset(found.padding, 0xA5, sizeof found.padding);
  return found;
}

class DirectionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.master_fd = device_->master_fd();
    driver_.record = RecordFoundInTheDriver();
    g_driver = &driver_;
    ClearFailure();
  }
  void TearDown() override { g_driver = nullptr; }

  std::unique_ptr<posix::Transport> Open() {
    return posix::OpenSerialTransport(device_->slave_path().c_str(), kRecordingRequests);
  }

  static PortOptions Options(DirectionControl direction, uint32_t before_us = 0,
                             uint32_t after_us = 0) {
    PortOptions options;
    options.direction = direction;
    options.rts_delay_before_us = before_us;
    options.rts_delay_after_us = after_us;
    return options;
  }

  static std::string ConverterDetail() {
    const ThreadFailure *record = ThisThreadFailure();
    return record == nullptr ? "" : record->converter_detail;
  }

  std::unique_ptr<test::PtyDevice> device_ = std::make_unique<test::PtyDevice>();
  RecordingDriver driver_;
};

struct DelayCase {
  uint32_t before_us, after_us;
  uint32_t before_ms, after_ms;  // what the driver is given: whole milliseconds, rounded up
};

class KernelModeDelays : public DirectionRequestsTest,
                         public ::testing::WithParamInterface<DelayCase> {};

TEST_P(KernelModeDelays, SetAtOpenAndRestoredByteForByteAtClose) {
  const DelayCase &c = GetParam();
  auto transport = Open();
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(
      transport->SetDirectionControl(Options(DirectionControl::kKernel, c.before_us, c.after_us)))
      << ConverterDetail();

  ASSERT_EQ(driver_.records_set.size(), 1u);
  const serial_rs485 &set = driver_.records_set[0];
  // Enabled, RTS high while sending and low after, receiving while sending
  // off; the bit it does not own (bus termination) kept as found.
  EXPECT_EQ(set.flags, static_cast<uint32_t>(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |
                                             SER_RS485_TERMINATE_BUS));
  EXPECT_EQ(set.delay_rts_before_send, c.before_ms);
  EXPECT_EQ(set.delay_rts_after_send, c.after_ms);

  ASSERT_TRUE(transport->Close());
  ASSERT_EQ(driver_.records_set.size(), 2u);
  EXPECT_TRUE(SameBytes(driver_.records_set[1], RecordFoundInTheDriver()));
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"get-rs485", "set-rs485", "set-rs485"}));
}

INSTANTIATE_TEST_SUITE_P(Delays, KernelModeDelays,
                         ::testing::Values(DelayCase{0, 0, 0, 0}, DelayCase{1, 999, 1, 1},
                                           DelayCase{1000, 2001, 1, 3},
                                           DelayCase{250000, 4000, 250, 4}));

struct RefusalCase {
  const char *what;
  bool has_rs485_mode;
  int refuse_set_with;
  const char *reason;
  std::vector<std::string> calls;  // at open and close together
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class KernelModeRefused : public DirectionRequestsTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(KernelModeRefused, GivesTheReasonAndLeavesTheDriverAsItWas) {
  const RefusalCase &c = GetParam();
  driver_.has_rs485_mode = c.has_rs485_mode;
  driver_.refuse_set_with = c.refuse_set_with;
  auto transport = Open();
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->SetDirectionControl(Options(DirectionControl::kKernel, 1000, 1000)));
  EXPECT_EQ(ConverterFailureCode(), QX318_FAIL_LINE_SETTINGS);
  EXPECT_NE(ConverterDetail().find(c.reason), std::string::npos) << ConverterDetail();
  EXPECT_NE(ConverterDetail().find("use rs485 software"), std::string::npos) << ConverterDetail();
  // Nothing was changed, so the close puts nothing back.
  EXPECT_TRUE(transport->Close());
  EXPECT_EQ(driver_.calls, c.calls);
  EXPECT_TRUE(SameBytes(driver_.record, RecordFoundInTheDriver()));
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, KernelModeRefused,
    ::testing::Values(
        RefusalCase{"without_rs485_mode", false, 0, "has no RS-485 mode", {"get-rs485"}},
        RefusalCase{"refusing_the_record",
                    true,
                    EINVAL,
                    "refused its RS-485 mode (Invalid argument)",
                    {"get-rs485", "set-rs485"}}),
    [](const auto &case_info) { return std::string(case_info.param.what); });

TEST_F(DirectionRequestsTest, RefusedKernelModeLeavesThePortClosedThroughTheConverter) {
  // The real driver of a pseudo-terminal, through the whole open: the port
  // is closed again, so the device opens exclusively at once.
  QX318_PortOptions options{};
  options.size = sizeof options;
  options.flags = QX318_OPTION_RS485_KERNEL;
  PortHandle port = QX318_INVALID_PORT;
  EXPECT_EQ(QX318_OpenPortWithOptions(device_->slave_path().c_str(), 115200, &options, &port), 0);
  EXPECT_EQ(port, QX318_INVALID_PORT);
  auto transport = Open();
  EXPECT_NE(transport, nullptr) << ConverterDetail();
}

TEST_F(DirectionRequestsTest, SoftwareModeRaisesRtsWritesDrainsThenDropsIt) {
  auto transport = Open();
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(transport->SetDirectionControl(Options(DirectionControl::kSoftware)));
  // Direction control starts with the transceiver listening.
  EXPECT_EQ(driver_.calls, (std::vector<std::string>{"modem-lines", "drop-rts"}));
  driver_.calls.clear();

  const uint8_t request[5] = {0x81, 0x00, 0x05, 0x01, 0x7F};
  const CommTimeouts timeouts{0, 0, 0, 0, 1000};
  const auto written = transport->Write(request, sizeof request, timeouts);
  EXPECT_EQ(written.count, sizeof request);
  EXPECT_FALSE(written.failed);
  // RTS up before any byte left, all five gone by the drain, RTS down after.
  EXPECT_EQ(driver_.calls,
            (std::vector<std::string>{"raise-rts, sent 0", "drain, sent 5", "drop-rts"}));
  EXPECT_TRUE(transport->Close());
  EXPECT_TRUE(driver_.records_set.empty()) << "software mode touched the driver's RS-485 record";
}

TEST_F(DirectionRequestsTest, SoftwareModeDropsRtsEvenWhenTheWriteFails) {
  auto transport = Open();
  ASSERT_NE(transport, nullptr);
  ASSERT_TRUE(transport->SetDirectionControl(Options(DirectionControl::kSoftware)));
  driver_.calls.clear();
  driver_.master_fd = -1;  // nothing to count once the far side is gone
  device_.reset();

  const uint8_t request[5] = {0x81, 0x00, 0x05, 0x01, 0x7F};
  const CommTimeouts timeouts{0, 0, 0, 0, 1000};
  const auto written = transport->Write(request, sizeof request, timeouts);
  EXPECT_TRUE(written.failed);
  ASSERT_FALSE(driver_.calls.empty());
  EXPECT_EQ(driver_.calls.front().rfind("raise-rts", 0), 0u);
  EXPECT_EQ(driver_.calls.back(), "drop-rts");
}

TEST_F(DirectionRequestsTest, NoOptionMakesNoRequest) {
  auto transport = Open();
  ASSERT_NE(transport, nullptr);
  const uint8_t request[5] = {0x81, 0x00, 0x05, 0x01, 0x7F};
  const CommTimeouts timeouts{0, 0, 0, 0, 1000};
  EXPECT_EQ(transport->Write(request, sizeof request, timeouts).count, sizeof request);
  EXPECT_TRUE(transport->Close());
  EXPECT_TRUE(driver_.calls.empty());
}

}  // namespace
}  // namespace qx318
