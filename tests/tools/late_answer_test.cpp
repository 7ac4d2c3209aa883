// A device that answers after the read's time-out (one busy writing its
// flash): answers name no command, so only the wait for a quiet line keeps a
// late answer from being taken for the next request's. Driven through the
// library's public functions against the simulated bus on a pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "QX318_RS485.h"
#include "sim/in_process_bus.h"

namespace qx318::sim {
namespace {

using std::chrono::milliseconds;

// The first-byte wait is 1.1 s: 1300 ms after the request is 200 ms late.
constexpr uint32_t kLateMs = 1300;
constexpr int kReads = 6;

struct LateCase {
  const char *what;
  bool set_settle;  // false: the default
  uint32_t settle_ms;
  bool wrong_values_expected;
};

void PrintTo(const LateCase &c, std::ostream *os) { *os << c.what; }

class LateDevice : public ::testing::TestWithParam<LateCase> {
 protected:
  // Every answer late (rate 1), or only the next `next` ones.
  void StartBus(uint32_t next) {
    BusOptions options;
    options.faults.push_back(
        FaultRule{FaultKind::kLate, next == 0 ? 1.0 : 0.0, next, milliseconds(kLateMs)});
    bus_ = std::make_unique<InProcessBus>(std::move(options));
    ASSERT_TRUE(bus_->ok()) << bus_->error();
  }
  void TearDown() override {
    if (port_ != QX318_INVALID_PORT) (void)QX318_ClosePort(port_);
    bus_.reset();
  }

  std::unique_ptr<InProcessBus> bus_;
  PortHandle port_ = QX318_INVALID_PORT;
};

// Parameter n of a fresh device holds n: a read that returns another
// number took another request's answer.
TEST_P(LateDevice, NoReadReturnsAnotherRequestsValueWithinTheSettleTime) {
  const LateCase &c = GetParam();
  StartBus(0);
  QX318_PortOptions options{};
  options.size = sizeof options;
  if (c.set_settle) {
    options.flags = QX318_OPTION_SETTLE_TIME;
    options.settle_ms = c.settle_ms;
  }
  ASSERT_EQ(QX318_OpenPortWithOptions(bus_->port_path().c_str(), 115200, &options, &port_), 1)
      << QX318_GetLastFailureDetail();
  int wrong = 0;
  std::string outcomes;
  for (int n = 1; n <= kReads; ++n) {
    uint16_t value = 0;
    const bool ok =
        QX318_ReadParameter(port_, 1, static_cast<ParameterCode>(0x0200 | n), &value) == 1;
    if (ok && value != n) ++wrong;
    outcomes += ok ? std::to_string(n) + "->" + std::to_string(value) + " " : "failed ";
  }
  RecordProperty("outcomes", outcomes);
  if (c.wrong_values_expected) {
    EXPECT_GT(wrong, 0) << outcomes;  // today's timing, pinned: the finding
  } else {
    EXPECT_EQ(wrong, 0) << outcomes;
  }
}

INSTANTIATE_TEST_SUITE_P(Settle, LateDevice,
                         ::testing::Values(LateCase{"settle_0_takes_late_answers", true, 0, true},
                                           LateCase{"default_settle", false, 0, false},
                                           LateCase{"settle_500", true, 500, false}),
                         [](const auto &case_info) { return std::string(case_info.param.what); });

// One late answer: its call fails, the next call waits for the late answer,
// drops it (the trace shows the dropped bytes), and succeeds with its own
// value and no reason left over.
TEST_F(LateDevice, TheCallAfterALateAnswerGetsItsOwn) {
  StartBus(1);
  char trace[] = "/tmp/qx318-late-trace-XXXXXX";
  const int trace_fd = mkstemp(trace);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);
  setenv("QX318_TRACE", trace, 1);
  ASSERT_EQ(QX318_OpenPort(bus_->port_path().c_str(), 115200, &port_), 1);
  unsetenv("QX318_TRACE");
  uint16_t value = 0;
  EXPECT_EQ(QX318_ReadParameter(port_, 1, 0x0203, &value), 0);
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_NO_ANSWER);
  ASSERT_EQ(QX318_ReadParameter(port_, 1, 0x0204, &value), 1) << QX318_GetLastFailureDetail();
  EXPECT_EQ(value, 4);
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_NONE);
  EXPECT_STREQ(QX318_GetLastFailureDetail(), "");
  (void)QX318_ClosePort(port_);
  port_ = QX318_INVALID_PORT;
  std::ifstream in(trace);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(trace);
  // The late answer to parameter 3 (start byte 0x01, then its groups) is
  // dropped before the request for parameter 4 goes out.
  const size_t settle = lines.find("dir=SETTLE bytes=01");
  const size_t request = lines.find("dir=TX", lines.find("dir=TX") + 1);
  ASSERT_NE(settle, std::string::npos) << lines;
  EXPECT_LT(settle, request) << lines;
}

}  // namespace
}  // namespace qx318::sim
