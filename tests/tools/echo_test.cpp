// An adapter that hears its own sending, acted out by the simulated bus on a
// pseudo-terminal: every request comes back before the answer. Driven through
// the library's public functions and the real POSIX converter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "QX318_RS485.h"
#include "sim/in_process_bus.h"

namespace qx318::sim {
namespace {

using std::chrono::milliseconds;

constexpr uint16_t kRows = 8;
constexpr uint16_t kRowLength = 16;
constexpr uint16_t kPairs = 4;

class EchoingBus : public ::testing::Test {
 protected:
  void StartBus(bool echo, std::vector<FaultRule> faults = {}) {
    BusOptions options;
    options.devices = {DeviceConfig{1, kRows, kRowLength, kPairs}};
    options.echo = echo;
    options.faults = std::move(faults);
    bus_ = std::make_unique<InProcessBus>(std::move(options));
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  void Open(uint32_t flags) {
    QX318_PortOptions options{};
    options.size = sizeof options;
    options.flags = flags;
    ASSERT_EQ(QX318_OpenPortWithOptions(bus_->port_path().c_str(), 115200, &options, &port_), 1)
        << QX318_GetLastFailureDetail();
  }
  void TearDown() override {
    if (port_ != QX318_INVALID_PORT) (void)QX318_ClosePort(port_);
    bus_.reset();
  }
  bool Hello(HelloAnswer *answer) { return QX318_HelloCmd(port_, 1, answer) == 1; }

  std::unique_ptr<InProcessBus> bus_;
  PortHandle port_ = QX318_INVALID_PORT;
};

// Every command of the library, each checked against what the device holds.
TEST_F(EchoingBus, WithTheOptionEveryCommandWorks) {
  StartBus(true);
  Open(QX318_OPTION_ECHO);
  HelloAnswer hello{};
  ASSERT_TRUE(Hello(&hello)) << QX318_GetLastFailureDetail();
  EXPECT_EQ(hello.value4, kRows);
  EXPECT_EQ(hello.value7, 1);
  ASSERT_EQ(QX318_WriteParameter(port_, 1, 0x0205, 300), 1) << QX318_GetLastFailureDetail();
  uint16_t value = 0;
  ASSERT_EQ(QX318_ReadParameter(port_, 1, 0x0205, &value), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(value, 300);
  EXPECT_EQ(QX318_FlushParamsToFlash(port_, 1), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(QX318_RestoreParamsFromFlash(port_, 1), 1) << QX318_GetLastFailureDetail();
  MeasureHeader header{};
  std::vector<uint16_t> values(2 * kPairs);
  ASSERT_EQ(
      QX318_GetMeasureEx(port_, 1, &header, values.data(), static_cast<uint32_t>(values.size())), 1)
      << QX318_GetLastFailureDetail();
  EXPECT_EQ(header.pair_count, kPairs);
  EXPECT_EQ(QX318_LockResult(port_, 1), 1) << QX318_GetLastFailureDetail();
  ImageHeader image{};
  std::vector<uint8_t> pixels(size_t{kRows} * kRowLength);
  ASSERT_EQ(QX318_GetImageEx(port_, 1, &image, pixels.data(), static_cast<uint32_t>(pixels.size())),
            1)
      << QX318_GetLastFailureDetail();
  EXPECT_EQ(image.row_count, kRows);
  EXPECT_EQ(image.row_length, kRowLength);
  int32_t angle = 0;
  EXPECT_EQ(QX318_RotateAxisXY(port_, 1, &angle), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(QX318_GetRotateAngle(port_, 1, &angle), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(QX318_FlushAngleToFlash(port_, 1), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(QX318_RestoreAngleFromFlash(port_, 1), 1) << QX318_GetLastFailureDetail();
}

// Today's behaviour, pinned: without the option the echo is read as the
// answer, and every call that expects one fails instead of taking it.
TEST_F(EchoingBus, WithoutTheOptionCallsFailAndTakeNothing) {
  StartBus(true);
  Open(0);
  for (int i = 0; i < 3; ++i) {
    HelloAnswer hello{};
    hello.value1 = 4242;
    EXPECT_FALSE(Hello(&hello));
    EXPECT_EQ(hello.value1, 4242);
    uint16_t value = 0xBEEF;
    EXPECT_EQ(QX318_ReadParameter(port_, 1, 0x0207, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
  }
}

struct EchoFault {
  const char *what;
  bool bus_echoes;
  int32_t address;  // 2: nobody answers
  FaultKind fault;  // kNoAnswer: none
  int32_t code;
  const char *detail;
};

void PrintTo(const EchoFault &c, std::ostream *os) { *os << c.what; }

class EchoFaults : public EchoingBus, public ::testing::WithParamInterface<EchoFault> {};

// Each reason is named, and the next call works.
TEST_P(EchoFaults, NameTheirReasonAndTheNextCallWorks) {
  const EchoFault &c = GetParam();
  std::vector<FaultRule> faults;
  if (c.fault != FaultKind::kNoAnswer) faults.push_back(FaultRule{c.fault, 0.0, 1});
  StartBus(c.bus_echoes, faults);
  Open(QX318_OPTION_ECHO);
  HelloAnswer hello{};
  hello.value1 = 4242;
  EXPECT_EQ(QX318_HelloCmd(port_, c.address, &hello), 0);
  EXPECT_EQ(hello.value1, 4242);
  EXPECT_EQ(QX318_GetLastFailure(), c.code);
  EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find(c.detail), std::string::npos)
      << QX318_GetLastFailureDetail();
  if (!c.bus_echoes) return;
  ASSERT_TRUE(Hello(&hello)) << QX318_GetLastFailureDetail();
  EXPECT_EQ(hello.value7, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoFaults,
    ::testing::Values(EchoFault{"corrupted_echo", true, 1, FaultKind::kCorruptEcho,
                                QX318_FAIL_ECHO_MISMATCH, "another sender or a collision"},
                      EchoFault{"dropped_echo", true, 1, FaultKind::kDropEcho, QX318_FAIL_NO_ECHO,
                                "is the adapter one that echoes?"},
                      // A device that answers at once gives its answer in place of the
                      // missing echo; its first byte is the address, as the request's is,
                      // so such an adapter shows as a mismatch at byte 1 (see the README).
                      // Silence shows the missing echo itself.
                      EchoFault{"adapter_without_echo", false, 2, FaultKind::kNoAnswer,
                                QX318_FAIL_NO_ECHO, "0 of 7 bytes came back"}),
    [](const auto &case_info) { return std::string(case_info.param.what); });

}  // namespace
}  // namespace qx318::sim
