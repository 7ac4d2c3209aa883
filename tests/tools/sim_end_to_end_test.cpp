// qx318-sim as a user runs it, with qx318 as its host: a serial device it
// serves, its line rates and a host at another rate, its stop, its state
// file, its trace and its own usage errors.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "line_rate.h"
#include "sim/device_model.h"
#include "sim/faults.h"
#include "tool_fixture.h"
#include "tool_test.h"
#include "wire_oracle.h"

namespace qx318::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The simulator on an existing serial line: here the slave side of a
// pseudo-terminal this test made, whose master side plays the host.
constexpr size_t kHelloFrame = 1 + 2 + 15 + 3;

TEST_F(ToolTest, ServesAnExistingSerialDevice) {
  std::vector<uint8_t> answer;
  {
    const PseudoTerminal line;
    ASSERT_TRUE(line.ok());
    const int master = line.master();
    EXPECT_EQ(StartSim({"--device", line.slave(), "--address", "9"}), line.slave());

    const std::vector<uint8_t> request = test::ExpectedRequest(9, 1);
    ASSERT_EQ(write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    while (answer.size() < kHelloFrame) {
      pollfd entry{master, POLLIN, 0};
      ASSERT_GT(poll(&entry, 1, 5000), 0) << "no answer";
      uint8_t buffer[64];
      const ssize_t n = read(master, buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      answer.insert(answer.end(), buffer, buffer + n);
    }
  }
  ASSERT_EQ(answer.size(), kHelloFrame);
  EXPECT_EQ(answer[0], 9);
  EXPECT_EQ(answer[1], 0x8F);  // 15 data bytes
  const auto parsed = test::ParseAnswer(answer);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->data.size(), 15u);
  EXPECT_EQ(parsed->data[13], 9);  // value7: the address
  EXPECT_TRUE(parsed->crc_ok);
}

struct LineRate {
  uint32_t baud;
  speed_t named;  // B0 when termios has no constant for the rate
};

void PrintTo(const LineRate &rate, std::ostream *os) { *os << rate.baud; }

class SimulatorLineRate : public ToolTest, public ::testing::WithParamInterface<LineRate> {};

// --baud sets the line of --device through the library's line code: any rate
// the library accepts, raw 8N1 without flow control.
TEST_P(SimulatorLineRate, SetsTheDevicesLineToTheRate) {
  const LineRate rate = GetParam();
  PseudoTerminal line;
  ASSERT_FALSE(line.slave().empty());
  line.SetUpCooked9600();
  EXPECT_EQ(StartSim({"--device", line.slave(), "--baud", std::to_string(rate.baud)}),
            line.slave());

  const termios tio = line.Settings();
  if (rate.named != B0) {
    EXPECT_EQ(cfgetospeed(&tio), rate.named);
  }
#if defined(__linux__)
  EXPECT_EQ(OutputRateOf(line.master()), rate.baud);
#endif
  EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS | PARENB), 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(tio.c_iflag & IXON, 0u);
}

std::vector<LineRate> SimulatorRates() {
  std::vector<LineRate> rates{{4800, B4800}, {115200, B115200}, {460800, B460800}};
#if defined(__linux__)
  // Rates termios has no constant for go through termios2.
  rates.insert(rates.end(), {{250000, B0}, {31250, B0}, {1234567, B0}});
#endif
  return rates;
}

INSTANTIATE_TEST_SUITE_P(Rates, SimulatorLineRate, ::testing::ValuesIn(SimulatorRates()),
                         [](const auto &test) { return std::to_string(test.param.baud); });

// The devices' own rate against the rate the host opens the port at: a
// wrong one is the bench's commonest mistake, and must fail as it does on
// real hardware, never answer.
struct RateMatch {
  std::string what;
  std::vector<std::string> device_rate;  // qx318-sim's --baud, none: its default
  uint32_t host_rate;
  bool answers;
};

void PrintTo(const RateMatch &c, std::ostream *os) { *os << c.what; }

class HostRateAgainstDeviceRate : public ToolTest,
                                  public ::testing::WithParamInterface<RateMatch> {};

TEST_P(HostRateAgainstDeviceRate, AnswersOnlyAtTheDevicesRateUnlessAuto) {
  const RateMatch &c = GetParam();
  const std::string port = StartSim(c.device_rate);
  const RunResult r = Tool(port, {"--baud", std::to_string(c.host_rate), "hello"});
  if (c.answers) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("address 1: value1 318,", 0), 0u) << r.out;
  } else {
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("qx318 hello: port " + port + ", address 1: "), std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRateAgainstDeviceRate,
    ::testing::Values(
        RateMatch{"host 9600, device 115200", {"--baud", "115200"}, 9600, false},
        RateMatch{"host 115200, device 9600", {"--baud", "9600"}, 115200, false},
        RateMatch{"host 57600, device 115200", {"--baud", "115200"}, 57600, false},
        RateMatch{"host 230400, device 115200", {"--baud", "115200"}, 230400, false},
        RateMatch{"host 250000, device 1000000", {"--baud", "1000000"}, 250000, false},
        // At the edge of the receivers' tolerance the request is heard and
        // the answer, sampled the other way, is not.
        RateMatch{"device 5 4 per cent fast, answer garbled", {"--baud", "121400"}, 115200, false},
        RateMatch{"both 115200", {"--baud", "115200"}, 115200, true},
        RateMatch{"both 9600", {"--baud", "9600"}, 9600, true},
        RateMatch{
            "both 250000, a rate termios has no name for", {"--baud", "250000"}, 250000, true},
        RateMatch{
            "host 2 per cent fast, within what a UART takes", {"--baud", "115200"}, 117504, true},
        RateMatch{"auto, host 9600", {"--baud", "auto"}, 9600, true},
        RateMatch{"auto, host 460800", {"--baud", "auto"}, 460800, true},
        RateMatch{"0, host 4800", {"--baud", "0"}, 4800, true},
        RateMatch{"no --baud, host 9600", {}, 9600, true},
        RateMatch{"no --baud, host 250000", {}, 250000, true}),
    NamedAfterWhat());

// The host may reopen the port at another rate between two calls: each
// request is heard at the rate the port has when it arrives.
TEST_F(ToolTest, TheSimulatorHearsEachRequestAtTheHostsRateOfTheMoment) {
  struct Step {
    uint32_t host_rate;
    int exit_code;
  };
  const std::string port = StartSim({"--baud", "19200", "--trace"});
  for (const Step &step : {Step{19200, 0}, Step{9600, 1}, Step{19200, 0}, Step{38400, 1},
                           Step{115200, 1}, Step{19200, 0}}) {
    SCOPED_TRACE(step.host_rate);
    const RunResult r = Tool(port, {"--baud", std::to_string(step.host_rate), "hello"});
    EXPECT_EQ(r.exit_code, step.exit_code) << r.err;
  }
  const std::string trace = StopSim();
  for (const char *rate : {"9600", "38400", "115200"}) {
    EXPECT_NE(trace.find(std::string("sent at the host's ") + rate +
                         " baud, heard at the devices' 19200 as: "),
              std::string::npos)
        << trace;
  }
}

// A write is never answered, so only the device's parameter tells whether it
// understood one sent at a wrong rate: it must not have.
TEST_F(ToolTest, AWriteAtAWrongRateLeavesTheParameterAsItWas) {
  const std::string port = StartSim({"--baud", "115200"});
  // Parameter 20 holds 20 from the factory; the device does not confirm writes.
  for (const char *wrong : {"9600", "57600", "230400"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(Tool(port, {"--baud", wrong, "param", "set", "0x0214", "777"}).exit_code, 0);
    EXPECT_EQ(ToolJson(port, {"--baud", "115200", "param", "get", "0x0214"})["value"], 20);
  }
  EXPECT_EQ(Tool(port, {"--baud", "115200", "param", "set", "0x0214", "777"}).exit_code, 0);
  EXPECT_EQ(ToolJson(port, {"--baud", "115200", "param", "get", "0x0214"})["value"], 777);
}

// A rate the simulator cannot use is a usage error that leaves the line
// alone, never a line silently kept at its old rate.
TEST_F(ToolTest, SimulatorRefusesAnUnusableRateForADeviceAsAUsageError) {
  PseudoTerminal line;
  ASSERT_FALSE(line.slave().empty());
  line.SetUpCooked9600();
  for (const char *baud : {"109", "4000001", "fast"}) {
    SCOPED_TRACE(baud);
    const RunResult r = RunProgram(kSim, {"--device", line.slave(), "--baud", baud});
    EXPECT_EQ(r.exit_code, 2);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("--baud"), std::string::npos) << r.err;
    const termios tio = line.Settings();
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_NE(tio.c_lflag & ICANON, 0u) << "the line was touched";
  }
}

TEST_F(ToolTest, SimulatorStopsCleanlyOnSigintAndSigtermAndRemovesItsLink) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const std::string link = dir_ + "/bus";
    const std::string port = StartSim({"--link", link});
    ASSERT_EQ(fs::read_symlink(link).string(), port);
    EXPECT_EQ(Tool(link, {"hello"}).exit_code, 0);
    const RunResult stopped = sims_.back()->Stop(signal_number);
    EXPECT_EQ(stopped.signal, 0);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
  }
}

// A trace nobody can write must not end the simulator, nor leave its link.
TEST_F(ToolTest, SimulatorOutlivesAnUnwritableTraceAndRemovesItsLink) {
  const std::string link = dir_ + "/bus";
  Child sim("/bin/sh", {"-c", "exec \"$0\" --link \"$1\" --trace 2>/dev/full", kSim, link},
            dir_ + "/sim.err");
  ASSERT_TRUE(sim.started());
  ASSERT_FALSE(sim.ReadLine(milliseconds(20000)).empty());
  EXPECT_EQ(Tool(link, {"hello"}).exit_code, 0);
  EXPECT_EQ(Tool(link, {"hello"}).exit_code, 0);
  const RunResult stopped = sim.Stop(SIGTERM);
  EXPECT_EQ(stopped.signal, 0);
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "link left behind";
}

TEST_F(ToolTest, AStateFileInAFolderThatDoesNotExistFailsTheStart) {
  const std::string state = dir_ + "/missing/folder/flash.json";
  const RunResult r = RunProgram(kSim, {"--state", state});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("qx318-sim: --state: cannot write " + state + ": ", 0), 0u) << r.err;
  EXPECT_TRUE(r.out.empty()) << "no port offered: " << r.out;
}

// The state file is replaced whole at every save: what the folder holds
// after a save is the complete file, and nothing beside it.
TEST_F(ToolTest, ASavedStateFileIsCompleteWithNothingLeftBesideIt) {
  const std::string folder = dir_ + "/state";
  fs::create_directory(folder);
  const std::string state = folder + "/flash.json";
  const std::string port = StartSim({"--state", state});
  ASSERT_EQ(Tool(port, {"param", "set", "0x0314", "4321"}).exit_code, 0);
  ASSERT_EQ(Tool(port, {"param", "save"}).exit_code, 0);
  const Json doc = Json::parse(ReadFile(state));
  EXPECT_EQ(doc["format"], "qx318-sim-state");
  EXPECT_EQ(doc["devices"][0]["parameters"]["20"]["value"], 4321);  // code 0x0314
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"flash.json"});
}

TEST_F(ToolTest, ANewStateFileHoldsTheFactoryFlashAtOnce) {
  const std::string state = dir_ + "/flash.json";
  StartSim({"--state", state});
  const Json doc = Json::parse(ReadFile(state));
  EXPECT_EQ(doc["devices"][0]["address"], 1);
}

struct BadState {
  const char *what;
  const char *device;  // one entry of "devices"
  const char *names;   // what the message must name
};

void PrintTo(const BadState &c, std::ostream *os) { *os << c.what; }

class BadStateFile : public ToolTest, public ::testing::WithParamInterface<BadState> {};

TEST_P(BadStateFile, FailsTheStartNamingTheField) {
  const std::string state = dir_ + "/flash.json";
  {
    std::FILE *f = std::fopen(state.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, R"({"format": "qx318-sim-state", "version": 1, "devices": [%s]})",
                 GetParam().device);
    std::fclose(f);
  }
  const RunResult r = RunProgram(kSim, {"--state", state});
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(GetParam().names), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStateFile,
    ::testing::Values(
        BadState{"address 257", R"({"address": 257, "angle": 0, "parameters": {}})", "address"},
        BadState{"address 32", R"({"address": 32, "angle": 0, "parameters": {}})", "address"},
        BadState{"negative address", R"({"address": -1, "angle": 0, "parameters": {}})", "address"},
        BadState{
            "value 70000",
            R"({"address": 1, "angle": 0, "parameters": {"5": {"value": 70000, "groups": 2}}})",
            "value"},
        BadState{"negative value",
                 R"({"address": 1, "angle": 0, "parameters": {"5": {"value": -3, "groups": 2}}})",
                 "value"},
        BadState{"groups -1",
                 R"({"address": 1, "angle": 0, "parameters": {"5": {"value": 1, "groups": -1}}})",
                 "groups"},
        BadState{"groups 256",
                 R"({"address": 1, "angle": 0, "parameters": {"5": {"value": 1, "groups": 256}}})",
                 "groups"},
        BadState{"parameter 256",
                 R"({"address": 1, "angle": 0, "parameters": {"256": {"value": 1, "groups": 2}}})",
                 "parameter key"},
        BadState{"parameter not a number",
                 R"({"address": 1, "angle": 0, "parameters": {"five": {"value": 1, "groups": 2}}})",
                 "parameter key \"five\""},
        BadState{"angle a string", R"({"address": 1, "angle": "up", "parameters": {}})", "angle"}),
    NamedAfterWhat());

TEST_F(ToolTest, TraceShowsEachRequestAndAnswerAsHexAndDecoded) {
  const std::string port = StartSim({"--trace", "--address", "3"});
  ASSERT_EQ(Tool(port, {"-a", "3", "param", "set", "0x0205", "300"}).exit_code, 0);
  ASSERT_EQ(Tool(port, {"-a", "3", "param", "get", "0x0205"}).exit_code, 0);
  ASSERT_EQ(Tool(port, {"-a", "5", "hello"}).exit_code, 1);
  const std::string trace = sims_.back()->Stop(SIGTERM).err;
  EXPECT_NE(trace.find("03 83 80 83 85 AC 82 8D 89 81  WRITE_PARAMETER param 5 = 300"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("→ addr 3  03 81 80 82 85 C1 C7 81  READ_PARAMETER param 5"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("← addr 3  03 82 80 AC 82 9D 83 80  READ_PARAMETER param 5 → 300"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("addr 5  05 80 80 81 C1 81 83  HELLO (no device at this address)"),
            std::string::npos)
      << trace;
}

TEST_F(ToolTest, TraceShowsNoAnswerLineForASwallowedAnswer) {
  const std::string port = StartSim({"--trace", "--fault", "no-answer:next=1"});
  ASSERT_EQ(Tool(port, {"hello"}).exit_code, 1);
  const std::string trace = sims_.back()->Stop(SIGTERM).err;
  EXPECT_NE(trace.find("no answer sent [fault: no-answer]"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("←"), std::string::npos) << trace;
}

TEST_F(ToolTest, SimulatorRejectsBadOptionsWithStatusTwo) {
  for (const std::vector<std::string> &arguments :
       std::vector<std::vector<std::string>>{{"--address", "32"},
                                             {"--fault", "lightning"},
                                             {"--fault", "stall:rate=2"},
                                             {"--rows", "-1"},
                                             {"--baud", "109"},
                                             {"--stall-ms", "149"}}) {
    SCOPED_TRACE(arguments.back());
    const RunResult r = RunProgram(kSim, arguments);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

}  // namespace
}  // namespace qx318::testing
