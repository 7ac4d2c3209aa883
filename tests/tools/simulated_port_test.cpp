// "simulate:ADDRESSES": a bus of simulated devices opened by the library
// itself, from the simulator library it loads. Each exchange must give what
// the same devices give on a bus of this process's own (the simulator on a
// pseudo-terminal, opened by its path), through the library's public
// functions and the real POSIX converter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "QX318_RS485.h"
#include "param_name.h"
#include "sim/in_process_bus.h"

namespace qx318::sim {
namespace {

constexpr uint16_t kChangedValue = 4321;

// The environment names the build's simulator library: a test program links
// the library statically, so nothing lies beside it.
void UseBuiltSimulator() {
  ASSERT_EQ(setenv("QX318_SIMULATOR_LIBRARY", QX318_SIMULATOR_FILE, 1), 0);
}

class OpenedPort {
 public:
  explicit OpenedPort(const std::string &description) {
    opened_ = QX318_OpenPort(description.c_str(), 115200, &port_) == 1;
    if (!opened_) why_ = QX318_GetLastFailureDetail();
  }
  ~OpenedPort() {
    if (opened_) (void)QX318_ClosePort(port_);
  }
  OpenedPort(const OpenedPort &) = delete;
  OpenedPort &operator=(const OpenedPort &) = delete;
  bool opened() const { return opened_; }
  const std::string &why() const { return why_; }
  PortHandle handle() const { return port_; }

 private:
  PortHandle port_ = QX318_INVALID_PORT;
  bool opened_ = false;
  std::string why_;
};

// What one device gave for every command, in order; a failed call is its
// reason, so that two ports compare whole.
struct Transcript {
  std::vector<int64_t> values;
  std::vector<uint8_t> pixels;  // as many as the image had, all 0
  bool operator==(const Transcript &) const = default;
};

void PrintTo(const Transcript &t, std::ostream *out) {
  for (const int64_t value : t.values) *out << value << ' ';
  *out << "and " << t.pixels.size() << " pixels";
}

void Note(Transcript *transcript, int32_t ok, std::initializer_list<int64_t> values) {
  transcript->values.push_back(ok == 1 ? 0 : -QX318_GetLastFailure());
  if (ok == 1) transcript->values.insert(transcript->values.end(), values);
}

Transcript EveryCommand(PortHandle port, int32_t address) {
  Transcript t;
  HelloAnswer hello{};
  int32_t ok = QX318_HelloCmd(port, address, &hello);
  Note(&t, ok,
       {hello.value1, hello.value2, hello.value3, hello.value4, hello.value5, hello.value6,
        hello.value7});
  const ParameterCode code = 0x0205;
  uint16_t value = 0;
  ok = QX318_ReadParameter(port, address, code, &value);
  Note(&t, ok, {value});
  Note(&t, QX318_WriteParameter(port, address, code, kChangedValue), {});
  ok = QX318_ReadParameter(port, address, code, &value);
  Note(&t, ok, {value});
  Note(&t, QX318_FlushParamsToFlash(port, address), {});
  Note(&t, QX318_RestoreParamsFromFlash(port, address), {});
  ok = QX318_ReadParameter(port, address, code, &value);
  Note(&t, ok, {value});
  // The profile, the angle and the picture move with time: their shape is
  // compared, not their values.
  MeasureHeader measure{};
  std::vector<uint16_t> pairs(2 * 0xFFFF);
  ok = QX318_GetMeasureEx(port, address, &measure, pairs.data(), uint32_t(pairs.size()));
  Note(&t, ok, {measure.lead_byte, measure.pair_count});
  Note(&t, QX318_LockResult(port, address), {});
  int32_t angle = 0;
  Note(&t, QX318_RotateAxisXY(port, address, &angle), {});
  Note(&t, QX318_GetRotateAngle(port, address, &angle), {});
  Note(&t, QX318_FlushAngleToFlash(port, address), {});
  Note(&t, QX318_RestoreAngleFromFlash(port, address), {});
  ImageHeader image{};
  t.pixels.resize(0xFFFF * 0x7F);
  ok = QX318_GetImageEx(port, address, &image, t.pixels.data(), uint32_t(t.pixels.size()));
  Note(&t, ok, {image.word4, image.word3, image.row_length, image.row_count});
  t.pixels.assign(size_t(image.row_length) * image.row_count, 0);
  return t;
}

BusOptions DevicesAt(std::initializer_list<uint8_t> addresses) {
  BusOptions options;
  options.devices.clear();
  for (const uint8_t address : addresses) options.devices.push_back(DeviceConfig{address});
  return options;
}

TEST(SimulatedPort, EveryCommandGivesWhatTheSameDevicesGiveOnAPseudoTerminal) {
  UseBuiltSimulator();
  InProcessBus reference_bus(DevicesAt({1, 3}));
  ASSERT_TRUE(reference_bus.ok()) << reference_bus.error();
  const OpenedPort reference(reference_bus.port_path());
  const OpenedPort simulated("simulate:1,3");
  ASSERT_TRUE(reference.opened()) << reference.why();
  ASSERT_TRUE(simulated.opened()) << simulated.why();
  for (const int32_t address : {1, 3}) {
    SCOPED_TRACE(address);
    const Transcript expected = EveryCommand(reference.handle(), address);
    ASSERT_EQ(expected.values.front(), 0) << "the reference device did not answer";
    EXPECT_EQ(EveryCommand(simulated.handle(), address), expected);
  }
}

TEST(SimulatedPort, OnlyTheListedAddressesAnswer) {
  UseBuiltSimulator();
  const OpenedPort simulated("simulate:2-3,7");
  ASSERT_TRUE(simulated.opened()) << simulated.why();
  for (const int32_t address : {0, 1, 2, 3, 4, 7}) {
    SCOPED_TRACE(address);
    HelloAnswer hello{};
    const bool listed = address == 2 || address == 3 || address == 7;
    EXPECT_EQ(QX318_HelloCmd(simulated.handle(), address, &hello), listed ? 1 : 0);
    EXPECT_EQ(QX318_GetLastFailure(), listed ? QX318_FAIL_NONE : QX318_FAIL_NO_ANSWER);
  }
}

// Each open is a bus of its own, and closing it ends it: what one bus's
// device was told is neither on another open bus nor on the next one.
TEST(SimulatedPort, EachOpenIsAFreshBusOfItsOwn) {
  UseBuiltSimulator();
  const ParameterCode code = 0x0205;
  uint16_t fresh = 0;
  {
    const OpenedPort first("simulate:1");
    const OpenedPort second("simulate:1");
    ASSERT_TRUE(first.opened() && second.opened()) << first.why() << second.why();
    ASSERT_EQ(QX318_ReadParameter(first.handle(), 1, code, &fresh), 1)
        << QX318_GetLastFailureDetail();
    ASSERT_NE(fresh, kChangedValue);
    ASSERT_EQ(QX318_WriteParameter(first.handle(), 1, code, kChangedValue), 1);
    ASSERT_EQ(QX318_FlushParamsToFlash(first.handle(), 1), 1);
    uint16_t other = 0;
    ASSERT_EQ(QX318_ReadParameter(second.handle(), 1, code, &other), 1);
    EXPECT_EQ(other, fresh);
  }
  const OpenedPort next("simulate:1");
  ASSERT_TRUE(next.opened()) << next.why();
  uint16_t value = 0;
  ASSERT_EQ(QX318_RestoreParamsFromFlash(next.handle(), 1), 1);
  ASSERT_EQ(QX318_ReadParameter(next.handle(), 1, code, &value), 1);
  EXPECT_EQ(value, fresh);
}

bool SimulatorLoaded() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libqx318-simulator") != std::string::npos) return true;
  }
  return false;
}

// A program that opens only real ports never loads the simulator; the first
// simulated bus does.
TEST(SimulatedPort, OnlyASimulatedBusLoadsTheSimulatorLibrary) {
  UseBuiltSimulator();
  if (SimulatorLoaded()) GTEST_SKIP() << "an earlier test of this process loaded it";
  InProcessBus bus(DevicesAt({1}));
  ASSERT_TRUE(bus.ok()) << bus.error();
  {
    const OpenedPort real(bus.port_path());
    ASSERT_TRUE(real.opened()) << real.why();
    HelloAnswer hello{};
    ASSERT_EQ(QX318_HelloCmd(real.handle(), 1, &hello), 1);
  }
  EXPECT_FALSE(SimulatorLoaded());
  const OpenedPort simulated("simulate:1");
  ASSERT_TRUE(simulated.opened()) << simulated.why();
  EXPECT_TRUE(SimulatorLoaded());
}

struct RefusedDescription {
  const char *name;
  const char *description;
  const char *library;  // null: the build's
  const char *reason;   // in the failure's detail
};

class SimulatedPortRefused : public ::testing::TestWithParam<RefusedDescription> {};

TEST_P(SimulatedPortRefused, FailsAsNotFoundSayingWhy) {
  const RefusedDescription &c = GetParam();
  ASSERT_EQ(
      setenv("QX318_SIMULATOR_LIBRARY", c.library != nullptr ? c.library : QX318_SIMULATOR_FILE, 1),
      0);
  PortHandle port = QX318_INVALID_PORT;
  EXPECT_EQ(QX318_OpenPort(c.description, 115200, &port), 0);
  EXPECT_EQ(port, QX318_INVALID_PORT);
  EXPECT_EQ(QX318_GetLastFailure(), QX318_FAIL_NOT_FOUND);
  EXPECT_NE(std::strstr(QX318_GetLastFailureDetail(), c.reason), nullptr)
      << QX318_GetLastFailureDetail();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, SimulatedPortRefused,
    ::testing::Values(
        RefusedDescription{"empty_list", "simulate:", nullptr, "addresses \"\""},
        RefusedDescription{"empty_item", "simulate:1,,3", nullptr, "is not an address"},
        RefusedDescription{"address_out_of_range", "simulate:32", nullptr, "not in range 0 to 31"},
        RefusedDescription{"falling_range", "simulate:4-2", nullptr, "does not rise"},
        RefusedDescription{"address_twice", "simulate:1,1", nullptr, "listed twice"},
        RefusedDescription{"missing_library", "simulate:1", "/nonexistent/libqx318-simulator.so",
                           "the simulator library libqx318-simulator.so is not installed"},
        // A library that is not the simulator: loadable, without its entry.
        RefusedDescription{"library_without_the_entry", "simulate:1", "libc.so.6",
                           "of another version"}),
    test::ParamName());

}  // namespace
}  // namespace qx318::sim
