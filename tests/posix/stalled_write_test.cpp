// A write the line does not take ends: with a peer that never reads, the
// requests fill the terminal's queue and the write that finds it full fails
// with the write's reason instead of holding the call for ever. On a healthy
// line the bound, derived from the line rate, never cuts a request short,
// even at the slowest rates a device is paced at.
//
// The bound asserted here is generous: it proves that a write does not hang,
// not how fast it gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "QX318_RS485.h"
#include "pty_device.h"
#include "wire_oracle.h"

namespace qx318::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kAddress = 1;
constexpr ParameterCode kTwoGroupParameter = 0x0205;
// A pseudo-terminal takes some tens of kilobytes before it holds a writer;
// a parameter write is 10 bytes.
constexpr int kWritesThatFillAnyQueue = 100000;
constexpr milliseconds kNoHang{15000};

class PortWithClosedEars : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QX318_OpenPort(device_.slave_path().c_str(), 115200, &port_), 1);
  }
  void TearDown() override {
    if (port_ != nullptr) {
      EXPECT_EQ(QX318_ClosePort(port_), 1);
    }
  }

  PtyDevice device_;  // no device thread: nobody reads the master
  PortHandle port_ = nullptr;
};

TEST_F(PortWithClosedEars, TheWriteThatFindsTheQueueFullFailsWithTheWriteReason) {
  int writes = 0;
  milliseconds last_call{0};
  int32_t result = 1;
  while (result == 1 && writes < kWritesThatFillAnyQueue) {
    const auto start = Clock::now();
    result = QX318_WriteParameter(port_, kAddress, kTwoGroupParameter, 0x1234);
    last_call = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ++writes;
  }
  ASSERT_EQ(result, 0) << writes << " writes went into a queue nobody reads";
  EXPECT_GT(writes, 1) << "the first write found an empty queue";
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_WRITE_SHORT);
  EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find("request written"), std::string::npos)
      << QX318_GetLastFailureDetail();
  EXPECT_LT(last_call, kNoHang);
}

// The device answers byte by byte at the line's own pace.
class SlowLine : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SlowLine, EveryRequestGoesOutWhole) {
  const uint32_t baud = GetParam();
  PtyDevice device;
  const milliseconds byte_time{(10 * 1000 + baud - 1) / baud};
  device.ServeScripted([byte_time](const Bytes &request) {
    const auto decoded = DecodeRequest(request);
    if (!decoded || decoded->command != kHello) return std::vector<Chunk>{};
    return InPieces(AnswerFrame(HelloData({1, 2, 3, 4, 5, 6, 7})), 1, byte_time);
  });
  PortHandle port = nullptr;
  ASSERT_EQ(QX318_OpenPort(device.slave_path().c_str(), baud, &port), 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(QX318_WriteParameter(port, kAddress, kTwoGroupParameter, 0x1234), 1)
        << QX318_GetLastFailureDetail();
    HelloAnswer answer{};
    EXPECT_EQ(QX318_HelloCmd(port, kAddress, &answer), 1) << QX318_GetLastFailureDetail();
  }
  device.Stop();
  EXPECT_EQ(QX318_ClosePort(port), 1);
}

INSTANTIATE_TEST_SUITE_P(SlowestPacedRates, SlowLine, ::testing::Values(300u, 1200u),
                         [](const auto &rate) { return std::to_string(rate.param) + "_baud"; });

}  // namespace
}  // namespace qx318::test
