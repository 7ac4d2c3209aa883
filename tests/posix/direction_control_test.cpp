// Direction control on a port whose driver cannot do it: a pseudo-terminal
// has neither the driver's RS-485 mode nor an RTS line. The open fails with
// a reason that says so and suggests what to use, and leaves nothing open.
#include <gtest/gtest.h>

#include <string>

#include "QX318_RS485.h"
#include "pty_device.h"

namespace qx318 {
namespace {

struct RefusalCase {
  const char *what;
  uint32_t flags;
  const char *reason;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class DirectionControlRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DirectionControlRefused, ByAPseudoTerminalWithItsReason) {
  const RefusalCase &c = GetParam();
  test::PtyDevice device;
  QX318_PortOptions options{};
  options.size = sizeof options;
  options.flags = c.flags;
  PortHandle port = QX318_INVALID_PORT;
  EXPECT_EQ(QX318_OpenPortWithOptions(device.slave_path().c_str(), 115200, &options, &port), 0);
  EXPECT_EQ(port, QX318_INVALID_PORT);
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_LINE_SETTINGS);
  EXPECT_NE(std::string(QX318_GetLastFailureDetail()).find(c.reason), std::string::npos)
      << QX318_GetLastFailureDetail();
  // Nothing was left open: the same port opens at once without the option.
  ASSERT_EQ(QX318_OpenPort(device.slave_path().c_str(), 115200, &port), 1)
      << QX318_GetLastFailureDetail();
  EXPECT_EQ(QX318_ClosePort(port), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectionControlRefused,
                         ::testing::Values(RefusalCase{"kernel", QX318_OPTION_RS485_KERNEL,
                                                       "has no RS-485 mode"},
                                           RefusalCase{"software", QX318_OPTION_RS485_SOFTWARE,
                                                       "has no RTS line to switch"}),
                         [](const auto &case_info) { return std::string(case_info.param.what); });

}  // namespace
}  // namespace qx318
