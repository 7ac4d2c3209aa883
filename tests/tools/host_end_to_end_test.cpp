// qx318 against qx318-sim, two processes meeting on a pseudo-terminal, as a
// user runs them: every subcommand in both output styles, a bus of several
// devices, images written and read back, flash kept across a restart of the
// simulator, every injected fault, and usage errors.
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

struct JsonCase {
  std::vector<std::string> arguments;
  std::function<void(const Json &)> check;
};

// Runs every case in order against one simulator, so each case sees the state the earlier ones
// left: 0x0205 is set to 300 and verified, read back as code 517 (0x0205, so 2 groups in the high
// byte and parameter 5 in the low byte), saved, overwritten with 9 without --verify, then
// restored, and must read 300 again.
TEST_F(ToolTest, EverySubcommandAnswersInJson) {
  const std::string port = StartSim(SmallDevice());
  int32_t rotated = 0;
  // Filled by the rotate case and compared by the angle get case after it, so those two entries
  // must stay in this order.
  const std::vector<JsonCase> cases = {
      {{"hello"},
       [](const Json &j) {
         EXPECT_EQ(j["address"], 1);
         EXPECT_EQ(j["hello"]["value1"], sim::kDeviceModel);
         EXPECT_EQ(j["hello"]["value4"], kRows);
         EXPECT_EQ(j["hello"]["value7"], 1);
       }},
      {{"param", "set", "0x0205", "300", "--verify"},
       [](const Json &j) {
         EXPECT_EQ(j["value"], 300);
         EXPECT_EQ(j["verified"], true);
       }},
      {{"param", "get", "517"},
       [](const Json &j) {
         EXPECT_EQ(j["code"], 517);
         EXPECT_EQ(j["parameter"], 5);
         EXPECT_EQ(j["groups"], 2);
         EXPECT_EQ(j["value"], 300);
       }},
      {{"param", "save"}, [](const Json &j) { EXPECT_EQ(j["saved"], true); }},
      {{"param", "set", "0x0205", "9"}, [](const Json &j) { EXPECT_EQ(j["verified"], false); }},
      {{"param", "restore"}, [](const Json &j) { EXPECT_EQ(j["restored"], true); }},
      {{"param", "get", "0x0205"}, [](const Json &j) { EXPECT_EQ(j["value"], 300); }},
      {{"measure"},
       [](const Json &j) {
         EXPECT_EQ(j["pair_count"], kPairs);
         ASSERT_EQ(j["pairs"].size(), size_t{kPairs});
         EXPECT_EQ(j["pairs"][0].size(), 2u);
       }},
      {{"lock"}, [](const Json &j) { EXPECT_EQ(j["sent"], true); }},
      {{"image"},
       [](const Json &j) {
         EXPECT_EQ(j["row_count"], kRows);
         EXPECT_EQ(j["row_length"], kRowLength);
         EXPECT_EQ(j["word4"], sim::kPixelBits);
         EXPECT_EQ(j["max_pixel"], 127);
       }},
      {{"rotate"}, [&rotated](const Json &j) { rotated = j["angle"].get<int32_t>(); }},
      {{"angle", "get"}, [&rotated](const Json &j) { EXPECT_EQ(j["angle"], rotated); }},
      {{"angle", "save"}, [](const Json &j) { EXPECT_EQ(j["saved"], true); }},
      {{"angle", "restore"}, [](const Json &j) { EXPECT_EQ(j["restored"], true); }},
  };
  // Each check is traced by the first one or two arguments, such as "param set", so a failed
  // expectation names the subcommand it came from.
  for (const JsonCase &c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    c.check(ToolJson(port, c.arguments));
  }
}

// Every command runs twice: once with all options before the subcommand, and once with options
// after it using the short -a and no --baud. A pass needs exit 0, some standard output and an
// empty standard error.
TEST_F(ToolTest, EverySubcommandPrintsForAPersonWithOptionsBeforeOrAfterIt) {
  const std::string port = StartSim(SmallDevice());
  const std::vector<std::vector<std::string>> commands = {{"hello"},
                                                          {"param", "get", "0x0205"},
                                                          {"param", "set", "0x0205", "4"},
                                                          {"param", "save"},
                                                          {"param", "restore"},
                                                          {"measure"},
                                                          {"lock"},
                                                          {"image"},
                                                          {"rotate"},
                                                          {"angle", "get"},
                                                          {"angle", "save"},
                                                          {"angle", "restore"}};
  for (const auto &command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> before{"--port", port, "--baud", "115200", "--address", "1"};
    before.insert(before.end(), command.begin(), command.end());
    std::vector<std::string> after(command);
    after.insert(after.end(), {"--port", port, "-a", "1"});
    // The braced list builds an initializer_list of copies, so both argument orders run through
    // the same checks.
    for (const auto &arguments : {before, after}) {
      const RunResult r = RunProgram(kTool, arguments, dir_);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(r.out.empty());
      EXPECT_TRUE(r.err.empty()) << r.err;
    }
  }
}

// Ten columns, nine commas. Pair rows, rows without pairs and failure rows all have to fill every
// one of them.
constexpr const char *kRecordCsvHeader =
    "sequence,time_utc,address,lead_byte,pair_count,pair,first,second,failure_code,failure";
// Matches the record time as the tool prints it: date, T, hours, minutes and seconds, six
// fractional digits and Z. Anything coarser or finer stays unreplaced and fails the comparisons
// below.
const std::regex kUtcMicroseconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");

// The record's time replaced by a placeholder: two runs of a frozen
// measurement then print the same bytes.
std::string WithoutTimes(const std::string &text) {
  return std::regex_replace(text, kUtcMicroseconds, "TIME");
}

// Checks the CSV of one measurement, then checks that lock freezes the device's result so that two
// later reads agree.
TEST_F(ToolTest, MeasureAsCsvAndFrozenByLock) {
  const std::string port = StartSim(SmallDevice());
  const RunResult csv = Tool(port, {"measure", "--csv"});
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  const auto lines = Lines(WithoutTimes(csv.out));
  // Expects one header line plus one row per pair, with no summary or blank line mixed into
  // standard output.
  ASSERT_EQ(lines.size(), size_t{kPairs} + 1);
  EXPECT_EQ(lines[0], kRecordCsvHeader);
  // Every row carries the record's columns: sequence 1, its time, the
  // address, the lead byte and the pair count, then its pair.
  for (int k = 0; k < kPairs; ++k) {
    // The last two fields of each row are empty. These are failure_code and failure, which only a
    // failed record fills.
    EXPECT_TRUE(
        std::regex_match(lines[1 + k], std::regex("1,TIME,1,\\d+," + std::to_string(kPairs) + "," +
                                                  std::to_string(k) + ",\\d+,\\d+,,")))
        << lines[1 + k];
  }
  EXPECT_EQ(lines[1].rfind("1,TIME,1,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",0,0,"), std::string::npos) << "the first pair starts at 0";

  // After lock, both reads must carry the frozen flag in the lead byte and hold identical pairs.
  // Without the freeze, the pairs could differ between the two runs.
  ASSERT_EQ(Tool(port, {"lock"}).exit_code, 0);
  const Json first = ToolJson(port, {"measure"});
  const Json second = ToolJson(port, {"measure"});
  EXPECT_NE(first["lead_byte"].get<int>() & sim::kFrozenFlag, 0);
  EXPECT_EQ(first["lead_byte"], second["lead_byte"]);
  EXPECT_EQ(first["pairs"], second["pairs"]);
}

// A single measurement is a stream of one record: with the measurement
// frozen, `measure` and `measure --count 1` print the same bytes but for
// the time, in CSV and in JSON, and the JSON record holds the layout's
// fields in the layout's order.
TEST_F(ToolTest, ASingleMeasurementIsAStreamOfOneRecord) {
  const std::string port = StartSim(SmallDevice());
  // The measurement is frozen first so that the single and the streamed run see the same pairs.
  // After WithoutTimes, any remaining difference then lies in the layout.
  ASSERT_EQ(Tool(port, {"lock"}).exit_code, 0);
  for (const char *format : {"--csv", "--json"}) {
    SCOPED_TRACE(format);
    const RunResult single = Tool(port, {"measure", format});
    const RunResult stream = Tool(port, {"measure", "--count", "1", format});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    // Checks that a time was really printed, so the equality after WithoutTimes cannot pass on
    // output that never held a time.
    EXPECT_TRUE(std::regex_search(single.out, kUtcMicroseconds)) << single.out;
    EXPECT_EQ(WithoutTimes(single.out), WithoutTimes(stream.out));
  }
  const std::string line = Tool(port, {"measure", "--json"}).out;
  ASSERT_EQ(Lines(line).size(), 1u) << "one record, one line: " << line;
  // ordered_json keeps the keys in the order the text gives them, whereas a plain json object
  // would sort them. The keys vector therefore shows the printed order.
  const nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto &item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sequence", "time_utc", "address", "lead_byte",
                                            "pair_count", "pairs"}));
  EXPECT_EQ(record["sequence"], 1);
  EXPECT_EQ(record["address"], 1);
  EXPECT_EQ(record["pair_count"], kPairs);
  ASSERT_EQ(record["pairs"].size(), size_t{kPairs});
  EXPECT_EQ(record["pairs"][0][0], 0);
}

struct RecordCase {
  const char *what;
  std::vector<std::string> simulator;
  std::vector<std::string> format;
  int exit_code;
  std::string record;  // a pattern of the record's line, its time as TIME
};

void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.what; }

// Fixture for one record line per case, each case naming the simulator arguments, the output
// format, the expected exit status and a pattern for the line.
class MeasurementRecordLine : public ToolTest, public ::testing::WithParamInterface<RecordCase> {};

// Records that carry no pair: one CSV row each (so that no record goes
// missing from a table), a failure with the library's code and detail.
TEST_P(MeasurementRecordLine, HoldsTheRecordsColumns) {
  const std::string port = StartSim(GetParam().simulator);
  // The address is given after the port, and the format follows the subcommand. This is the option
  // order the earlier test showed to be accepted.
  std::vector<std::string> arguments{"-a", "1", "measure"};
  arguments.insert(arguments.end(), GetParam().format.begin(), GetParam().format.end());
  const RunResult r = Tool(port, arguments);
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
  const auto lines = Lines(WithoutTimes(r.out));
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(GetParam().record))) << lines.back();
  // Every case gives at least one format argument, so front() is always defined here.
  const bool csv = GetParam().format.front() == "--csv";
  // CSV gives the header and the one record row. JSON gives only the record, so its first and last
  // line are the same line.
  EXPECT_EQ(lines.size(), csv ? 2u : 1u) << r.out;
  EXPECT_EQ(lines.front(), csv ? kRecordCsvHeader : lines.back());
}

// With --pairs 0 the pair columns stay empty but the row is still printed. With corrupt-crc:next=1
// the first answer fails, the tool exits 1, and the record carries code 17 and the CRC detail:
// quoted in CSV, as an error object in JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementRecordLine,
    ::testing::Values(
        RecordCase{"no pairs as CSV", {"--pairs", "0"}, {"--csv"}, 0, R"(1,TIME,1,\d+,0,,,,,)"},
        RecordCase{"no pairs as JSON",
                   {"--pairs", "0"},
                   {"--json"},
                   0,
                   R"(\{"sequence":1,"time_utc":"TIME","address":1,"lead_byte":\d+,)"
                   R"("pair_count":0,"pairs":\[\]\})"},
        RecordCase{"a CRC failure as CSV",
                   {"--fault", "corrupt-crc:next=1"},
                   {"--csv"},
                   1,
                   R"(1,TIME,1,,,,,,17,"CRC received 0x[0-9A-F]{4}, computed .*")"},
        RecordCase{"a CRC failure as JSON",
                   {"--fault", "corrupt-crc:next=1"},
                   {"--json"},
                   1,
                   R"(\{"sequence":1,"time_utc":"TIME","address":1,"error":\{"code":17,)"
                   R"("reason":"[^"]+","detail":"CRC received 0x[^"]+"\}\})"}),
    NamedAfterWhat());

// A table reader needs every row as wide as the header.
TEST(MeasurementRecordCsv, EveryRowHasTheHeadersTenColumns) {
  // With --simulate the tool talks to an in-process bus, and no simulator process is started.
  const RunResult r = RunProgram(kTool, {"--simulate", "measure", "--count", "3", "--csv"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three measurements of 64 pairs give 192 rows, plus one header line: 193 lines.
  ASSERT_EQ(Lines(r.out).size(), 1u + 3 * 64) << "the in-process bus's 64 pairs, three times";
  for (const std::string &line : Lines(r.out)) {
    // The header line is counted too, so it is held to the same nine separators as the data rows.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
  }
}

TEST_F(ToolTest, ScanListsEveryDeviceOnTheBusAndOnlyThose) {
  // Two --address options add up: the first gives addresses 0 and 2, the second gives 3.
  const std::string port = StartSim({"--address", "0,2", "--address", "3"});
  // Addresses 1 and 4 are inside the scanned range but have no device, so the scan has to skip
  // them and not report them as failures.
  const Json j = ToolJson(port, {"scan", "--first", "0", "--last", "4"});
  std::vector<int> found;
  for (const Json &device : j["devices"]) {
    found.push_back(device["address"].get<int>());
    // The simulator reports a device's own address as value7, which ties each listed answer to the
    // device that gave it.
    EXPECT_EQ(device["hello"]["value7"], device["address"]);
  }
  EXPECT_EQ(found, (std::vector<int>{0, 2, 3}));

  // A range holding no device ends with status 1 and a single line on standard error.
  const RunResult none = Tool(port, {"scan", "--first", "4", "--last", "4"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(Lines(none.err).size(), 1u) << none.err;
}

// The frame number comes from the image header's word3. TestPatternPixel uses it to recompute
// every pixel, so PNG and PGM output are checked against the same expected picture.
TEST_F(ToolTest, ImageWrittenAsPngAndPgmHoldsTheTestPattern) {
  const std::string port = StartSim(SmallDevice());
  for (const std::string name : {"frame.png", "frame.pgm"}) {
    SCOPED_TRACE(name);
    const Json header = ToolJson(port, {"image", "--output", name});
    const auto frame = header["word3"].get<uint32_t>();
    const std::string path = dir_ + "/" + name;
    Grey grey;
    if (name.ends_with(".png")) {
      ASSERT_TRUE(ReadPng(path, &grey));
    } else {
      // A binary PGM is read by hand: the magic P5, then width, height and maximum value 255, each
      // followed by a newline, then the raw bytes in row-major order.
      const std::string pgm = ReadFile(path);
      const std::string head =
          "P5\n" + std::to_string(kRowLength) + " " + std::to_string(kRows) + "\n255\n";
      ASSERT_EQ(pgm.substr(0, head.size()), head);
      grey = Grey{kRowLength, kRows,
                  std::vector<uint8_t>(pgm.begin() + static_cast<long>(head.size()), pgm.end())};
    }
    ASSERT_EQ(grey.width, uint32_t{kRowLength});
    ASSERT_EQ(grey.height, uint32_t{kRows});
    ASSERT_EQ(grey.pixels.size(), size_t{kRows} * kRowLength);
    for (uint32_t r = 0; r < kRows; ++r) {
      for (uint32_t c = 0; c < kRowLength; ++c) {
        const uint8_t pixel = sim::TestPatternPixel(r, c, kRows, kRowLength, frame);
        // Row-major index: row r starts at r * kRowLength. ExpectedGrey converts the device pixel
        // into the grey value the file should hold.
        ASSERT_EQ(grey.pixels[r * kRowLength + c], ExpectedGrey(pixel)) << r << "," << c;
      }
    }
  }
}

TEST_F(ToolTest, FlashSurvivesARestartOfTheSimulatorButUnsavedChangesDoNot) {
  // The simulator keeps its flash in this file, and both runs are given the same arguments so the
  // second one loads it.
  const std::string state = dir_ + "/flash.json";
  std::vector<std::string> arguments{"--state", state, "--address", "4"};
  std::string port = StartSim(arguments);
  ASSERT_EQ(Tool(port, {"-a", "4", "param", "set", "0x0314", "54321"}).exit_code, 0);
  ASSERT_EQ(Tool(port, {"-a", "4", "param", "save"}).exit_code, 0);
  const int32_t angle = ToolJson(port, {"-a", "4", "rotate"})["angle"].get<int32_t>();
  ASSERT_EQ(Tool(port, {"-a", "4", "angle", "save"}).exit_code, 0);
  // Written after the save and never saved itself, so the restarted simulator has to report 54321
  // rather than 7.
  ASSERT_EQ(Tool(port, {"-a", "4", "param", "set", "0x0314", "7"}).exit_code, 0);
  // The simulator has to exit with status 0 on SIGTERM. This is the path on which it writes its
  // flash state out.
  ASSERT_EQ(sims_.back()->Stop(SIGTERM).exit_code, 0);

  port = StartSim(arguments);
  EXPECT_EQ(ToolJson(port, {"-a", "4", "param", "get", "0x0314"})["value"], 54321);
  EXPECT_EQ(ToolJson(port, {"-a", "4", "angle", "get"})["angle"], angle);
  // After the stop and the restart, the folder may hold only the state file and entries named
  // sim-. Any other name is taken as a leftover temporary state file.
  for (const auto &entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "flash.json" || name.rfind("sim-", 0) == 0)
        << "temporary state file left: " << entry.path();
  }
}

// Instantiated further down once for each value of sim::kAllFaultKinds, with the test named after
// the fault.
class InjectedFault : public ToolTest, public ::testing::WithParamInterface<sim::FaultKind> {};

// The library's reason for each kind of damage, as the one-line error names it.
// What the library says for each fault. A dropped byte says "cut short"
// unless the byte it dropped was a length group: then the next byte is read
// as the length's high group, and the answer declares far more than a hello.
std::vector<std::string> ReasonsFor(sim::FaultKind kind) {
  switch (kind) {
    case sim::FaultKind::kCorruptCrc:
      return {"CRC received 0x"};
    case sim::FaultKind::kNoAnswer:
      return {"no answer within"};
    case sim::FaultKind::kWrongLength:
      return {"answer of 16 data bytes, expected 15"};
    case sim::FaultKind::kDropByte:
      return {"answer cut short: ", "the buffer holds 128"};
    default:
      return {"answer cut short: "};
  }
}

// True when any one of the reasons appears as a substring of the line. An empty list of reasons
// gives false.
bool NamesOneOf(const std::string &line, const std::vector<std::string> &reasons) {
  for (const std::string &reason : reasons) {
    if (line.find(reason) != std::string::npos) return true;
  }
  return false;
}

TEST_P(InjectedFault, FailsTheCallWithStatusOneAndTheNextExchangeSucceeds) {
  // next=1 damages only the first exchange. The second hello to the same simulator therefore has
  // to succeed, which shows that the tool and the simulator both recover from the fault.
  const std::string port =
      StartSim({"--fault", sim::FaultName(GetParam()) + ":next=1", "--address", "7"});
  const RunResult failed = Tool(port, {"--address", "7", "hello"});
  EXPECT_EQ(failed.exit_code, 1);
  const auto lines = Lines(failed.err);
  ASSERT_EQ(lines.size(), 1u) << failed.err;
  // The single error line must name the command, the port and the address, plus one reason from
  // ReasonsFor. Standard output must stay empty.
  EXPECT_NE(lines[0].find("hello"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("port " + port), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("address 7"), std::string::npos) << lines[0];
  EXPECT_TRUE(NamesOneOf(lines[0], ReasonsFor(GetParam()))) << lines[0];
  EXPECT_TRUE(failed.out.empty());

  const RunResult next = Tool(port, {"--address", "7", "hello"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

TEST_F(ToolTest, JsonFailureCarriesTheLibrarysCodeReasonAndDetail) {
  const std::string port = StartSim({"--fault", "no-answer:next=1", "--address", "7"});
  const RunResult failed = Tool(port, {"--json", "--address", "7", "hello"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.out.find("\"error\""), std::string::npos) << failed.out;
  // The check is a plain substring search, so the expected text includes the pretty-printed
  // spacing of the JSON, with a space after the colon.
  EXPECT_NE(failed.out.find("\"code\": 12"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("\"detail\": \"no answer within"), std::string::npos) << failed.out;
}

// An echoing adapter: the tool works with --echo, fails without it rather
// than take the echo for the answer, and names a collision with its code.
TEST_F(ToolTest, EchoOptionReadsBackTheRequestBeforeTheAnswer) {
  // The simulator echoes every request, and the first echo is corrupted. The first run fails with
  // code 29, and later runs with --echo succeed.
  const std::string port = StartSim({"--echo", "--fault", "corrupt-echo:next=1"});
  const RunResult collided = Tool(port, {"--json", "--echo", "hello"});
  EXPECT_EQ(collided.exit_code, 1);
  EXPECT_NE(collided.out.find("\"code\": 29"), std::string::npos) << collided.out;
  EXPECT_NE(collided.out.find("another sender or a collision"), std::string::npos) << collided.out;
  const RunResult echoed = Tool(port, {"--echo", "hello"});
  EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
  EXPECT_EQ(Tool(port, {"--echo", "param", "get", "517"}).exit_code, 0);
  // Without --echo, the echoed request is taken as the answer and the call fails with status 1.
  EXPECT_EQ(Tool(port, {"hello"}).exit_code, 1);
}

// Each generated test takes the fault's name, passed through TestNameOf.
INSTANTIATE_TEST_SUITE_P(Kinds, InjectedFault, ::testing::ValuesIn(sim::kAllFaultKinds),
                         [](const auto &param_info) {
                           return TestNameOf(sim::FaultName(param_info.param));
                         });

TEST_F(ToolTest, ARateOfFaultsRepeatsWithTheSameSeed) {
  std::vector<std::vector<int>> runs;
  for (int run = 0; run < 2; ++run) {
    // Each run starts a fresh simulator with the same seed, so corrupt-crc at rate 0.5 has to
    // damage the same calls both times.
    const std::string port = StartSim({"--fault", "corrupt-crc:rate=0.5", "--seed", "1234"});
    std::vector<int> statuses;
    for (int call = 0; call < 10; ++call) statuses.push_back(Tool(port, {"hello"}).exit_code);
    runs.push_back(statuses);
    // Each simulator is stopped before the next one starts. Otherwise both runs would leave a
    // process in sims_.
    sims_.back()->Stop(SIGTERM);
  }
  EXPECT_EQ(runs[0], runs[1]);
  // With 10 calls, status 0 and status 1 must both occur, so the rate neither damages nothing nor
  // damages everything.
  EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), 0), 0);
  EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), 1), 0);
}

// Each run of the tool opens and closes the bus again. A user without
// privileges must be able to do so more than once: a pseudo-terminal keeps
// a port's exclusive-use flag as long as its master is open.
TEST_F(ToolTest, AnUnprivilegedUserCanOpenTheBusAgainAfterClosingIt) {
  const std::string port = StartSim({});
  std::string program = kTool;
  std::vector<std::string> arguments{"--port", port, "hello"};
  // Run as root, the tool is started through setpriv as uid and gid 65534 with no groups.
  // Otherwise the test runs as the unprivileged user it already is.
  if (geteuid() == 0) {
    const std::string setpriv = "/usr/bin/setpriv";
    const std::vector<std::string> nobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                          kTool};
    if (!fs::exists(setpriv)) GTEST_SKIP() << "no setpriv to drop root";
    // The probe runs the tool's --help under the same identity, so a binary that the dropped
    // identity cannot run causes a skip rather than a failure.
    std::vector<std::string> probe(nobody);
    probe.push_back("--help");
    const RunResult r = RunProgram(setpriv, probe, "/");
    if (r.exit_code != 0) GTEST_SKIP() << "the tool cannot run unprivileged here: " << r.err;
    // Read and write for owner, group and others (mode 0666), so the unprivileged user's open is
    // not refused for lack of permission.
    fs::permissions(port, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
    program = setpriv;
    // The final command line is setpriv, its identity options and the tool's path, followed by
    // --port, the port and hello.
    arguments.insert(arguments.begin(), nobody.begin(), nobody.end());
  }
  // Three runs in a row: every run after the first has to open the port again after the previous
  // run has closed it.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = RunProgram(program, arguments, "/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

struct UsageCase {
  const char *what;
  std::vector<std::string> arguments;
  const char *token;  // what the line must name besides the port
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.what; }

class UsageError : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageError, ExitsWithTwoAndOneLineOnStandardError) {
  // Runs without a simulator. Every case is refused as a usage error before anything is sent.
  const RunResult r = RunProgram(kTool, GetParam().arguments, dir_);
  // A crash would also give a nonzero status, so the test first requires that no signal ended the
  // program.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 2);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("qx318", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().token), std::string::npos) << lines[0];
  const auto &arguments = GetParam().arguments;
  const auto port = std::find(arguments.begin(), arguments.end(), "--port");
  // This check is skipped when no --port is given or its value is empty. In every case, --port is
  // followed by a value, so port + 1 can be dereferenced.
  if (port != arguments.end() && !(port + 1)->empty()) {
    EXPECT_NE(lines[0].find("port " + *(port + 1) + ", address "), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(r.out.empty()) << r.out;
}

// The last byte of a code is the parameter number: 0x0285 gives 133 and 0x02FF gives 255, and both
// are over 127. Code 0x0105 has one group, and value 128 is refused for it.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageError,
    ::testing::Values(
        UsageCase{"no subcommand", {"--port", "/dev/null"}, "subcommand"},
        UsageCase{"unknown subcommand", {"--port", "/dev/null", "fetch"}, "'fetch'"},
        UsageCase{"no port", {"hello"}, "hello"},
        UsageCase{"empty port", {"--port", "", "hello"}, "--port"},
        UsageCase{"port and simulate", {"--port", "/dev/null", "--simulate", "hello"}, "hello"},
        UsageCase{"code above 16 bits",
                  {"--port", "/dev/null", "-a", "3", "param", "get", "0x10000"},
                  "param get"},
        UsageCase{"code not a number", {"--port", "/dev/null", "param", "get", "five"}, "five"},
        UsageCase{"negative code", {"--port", "/dev/null", "param", "get", "-1"}, "param get"},
        UsageCase{"code missing", {"--port", "/dev/null", "param", "get"}, "param get"},
        UsageCase{"parameter above 127",
                  {"--port", "/dev/null", "param", "get", "0x0285"},
                  "parameter number 133"},
        UsageCase{"parameter above 127 written",
                  {"--port", "/dev/null", "param", "set", "0x02FF", "5"},
                  "parameter number 255"},
        UsageCase{"param without action", {"--port", "/dev/null", "param"}, "param"},
        UsageCase{"value above 16 bits",
                  {"--port", "/dev/null", "param", "set", "517", "65536"},
                  "param set"},
        UsageCase{"value too wide for its groups",
                  {"--port", "/dev/null", "param", "set", "0x0105", "128"},
                  "1 group of"},
        UsageCase{"address 32", {"--port", "/dev/null", "--address", "32", "hello"}, "hello"},
        UsageCase{"address not a number", {"--port", "/dev/null", "-a", "one", "hello"}, "hello"},
        UsageCase{"address listed twice",
                  {"--port", "/dev/null", "-a", "1-3,2", "hello"},
                  "address 2 is listed twice"},
        UsageCase{"address range falling",
                  {"--port", "/dev/null", "-a", "4-2", "measure"},
                  "range 4-2 does not rise"},
        UsageCase{"address list in a list", {"--port", "/dev/null", "-a", "1,,3", "image"}, "''"},
        UsageCase{"address list for one device",
                  {"--port", "/dev/null", "-a", "1,3", "param", "get", "0x0105"},
                  "--address takes one address here"},
        UsageCase{"baud 0", {"--port", "/dev/null", "--baud", "0", "hello"}, "hello"},
        UsageCase{"stray argument", {"--port", "/dev/null", "hello", "now"}, "now"},
        UsageCase{"unknown option", {"--port", "/dev/null", "hello", "--fast"}, "--fast"},
        UsageCase{"image format", {"--port", "/dev/null", "image", "-o", "picture.jpg"}, "image"},
        UsageCase{"image to an empty name", {"--port", "/dev/null", "image", "-o", ""}, "image"},
        UsageCase{
            "csv with json", {"--port", "/dev/null", "measure", "--csv", "--json"}, "measure"},
        UsageCase{"scan range upside down",
                  {"--port", "/dev/null", "scan", "--first", "9", "--last", "2"},
                  "scan"},
        UsageCase{"angle without action", {"--port", "/dev/null", "angle"}, "angle"},
        UsageCase{"demo with a port", {"--port", "/dev/null", "demo"}, "demo"},
        UsageCase{"demo as json", {"demo", "--json"}, "demo"}),
    NamedAfterWhat());

// A parameter answers in the group count of its last write; a read with
// another group count fails on the answer's length, and the line names the
// code that would have matched.
TEST_F(ToolTest, AReadWithAnotherGroupCountNamesTheCodeThatMatches) {
  // --link makes the simulator's port reachable as dir_/bus. The tool runs in dir_, so it opens it
  // as ./bus.
  StartSim({"--link", dir_ + "/bus"});
  const struct {
    const char *written;
    const char *read;
    const char *detail;  // counted in the singular where there is one
    const char *hint;
  } cases[] = {
      {"0x0305", "0x0105", "answer of 3 data bytes, expected 1",
       "the device answered 3 groups: code 0x0305?"},
      {"0x0106", "0x0206", "answer of 1 data byte, expected 2",
       "the device answered 1 group: code 0x0106?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.read);
    // The parameter is written with one group count and read with another. In the first case it is
    // written as 0x0305 (3 groups) and read as 0x0105 (1 group), so the device answers 3 data
    // bytes where 1 is expected.
    ASSERT_EQ(
        RunProgram(kTool, {"--port", "./bus", "param", "set", c.written, "5"}, dir_).exit_code, 0);
    const RunResult r = RunProgram(kTool, {"--port", "./bus", "param", "get", c.read}, dir_);
    EXPECT_EQ(r.exit_code, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.detail), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.hint), std::string::npos) << lines[0];
  }
  // Another failure gets no such guess.
  const RunResult silent =
      RunProgram(kTool, {"--port", "./bus", "--address", "9", "param", "get", "0x0105"}, dir_);
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.err.find("the device answered"), std::string::npos) << silent.err;
}

// --help names every form --port takes, as the manual page does.
TEST_F(ToolTest, HelpNamesEveryFormOfPort) {
  // --help must exit with status 0 and print its text on standard output.
  const RunResult r = RunProgram(kTool, {"--help"}, dir_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char *form :
       {"/dev/ttyUSB0", "USB product description", "tcp://HOST:PORT", "rfc2217://HOST:PORT"}) {
    EXPECT_NE(r.out.find(form), std::string::npos) << form << " missing in:\n" << r.out;
  }
}

// A code whose group count is outside 1-3 (a parameter number typed alone:
// "5") is refused before anything is sent, with the codes that carry that
// number as the guess, as a read of the wrong group count gets one.
TEST_F(ToolTest, ACodeWithoutAGroupCountNamesTheCodesOfItsNumber) {
  // "5" is 0x0005, whose group count is 0, and 0x0405 has a group count of 4. Both carry parameter
  // 5, so the guess offers 0x0105, 0x0205 and 0x0305. For 0x0011 the guess offers group counts 1
  // to 3 of parameter 0x11.
  const struct {
    const char *code;
    const char *guess;
  } cases[] = {
      {"5", "did you mean 0x0105, 0x0205 or 0x0305?"},
      {"0x0405", "did you mean 0x0105, 0x0205 or 0x0305?"},
      {"0x0011", "did you mean 0x0111, 0x0211 or 0x0311?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    // --simulate supplies a bus, so the status 2 can only come from the code check, not from an
    // unopened port.
    const RunResult r = RunProgram(kTool, {"--simulate", "param", "get", c.code}, dir_);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.guess), std::string::npos) << r.err;
  }
}

// With --json a failure is also a document on standard output that says
// which call failed, where, and why.
TEST_F(ToolTest, AJsonErrorNamesCommandPortAndAddress) {
  // An address of -1 marks a case whose JSON error must have no address key, and whose standard
  // error must never mention an address.
  constexpr int kNoAddress = -1;
  StartSim({"--link", dir_ + "/bus"});
  const struct {
    std::vector<std::string> arguments;
    const char *command;
    const char *port;
    int address;
    int32_t code;
  } cases[] = {
      {{"--port", "./bus", "--address", "9", "--json", "hello"},
       "hello",
       "./bus",
       9,
       12 /* no answer */},
      {{"--port", "./no-such-bus", "--json", "param", "get", "0x0205"},
       "param get",
       "./no-such-bus",
       1,
       2 /* not found */},
      // A scan asks a range of addresses: its failure is the port's alone.
      {{"--port", "./no-such-bus", "--json", "scan"},
       "scan",
       "./no-such-bus",
       kNoAddress,
       2 /* not found */},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = RunProgram(kTool, c.arguments, dir_);
    EXPECT_EQ(r.exit_code, 1);
    // The whole of standard output is parsed as one JSON document, so any other text printed there
    // makes the parse fail. at() throws when the key is missing.
    const Json error = Json::parse(r.out).at("error");
    EXPECT_EQ(error.at("command"), c.command);
    EXPECT_EQ(error.at("port"), c.port);
    if (c.address == kNoAddress) {
      EXPECT_FALSE(error.contains("address")) << error;
      EXPECT_EQ(r.err.find("address"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(error.at("address"), c.address);
    }
    EXPECT_EQ(error.at("code"), c.code);
    EXPECT_FALSE(error.at("detail").get<std::string>().empty());
  }
}

// A user refused a serial device is told what can work: the group to join
// where the device's group may read and write it, otherwise who may open it
// and the udev rule that hands it to a group; on the line and in the JSON
// error. Needs root, to hand the line over and run the tool as another user.
TEST_F(ToolTest, APermissionDeniedPortSaysWhoMayOpenIt) {
  // The case needs root for chown and setpriv, and a dialout group for the first case. If either
  // is missing, the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  const group *dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no dialout group on this system";
  const struct {
    const char *what;
    gid_t group;
    mode_t mode;
    const char *line_says;
    const char *hint_says;
  } cases[] = {
      {"dialout may open it", dialout->gr_gid, 0660,
       "permission denied (the device is open to the members of group dialout: "
       "'sudo usermod -aG dialout $USER', then log in again)",
       "group dialout"},
      {"root alone may open it", 0, 0600,
       "permission denied (only root may open the device (owner root, group root, mode 0600); a "
       "udev rule gives it to group dialout: ",
       "SUBSYSTEM==\"tty\""},
  };
  // Each case gets a fresh pseudo-terminal. Its slave is given to root and the case's group with
  // the case's mode, and user 65534 with no groups then cannot open it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PseudoTerminal line;
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(chown(line.slave().c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(line.slave().c_str(), c.mode), 0);
    // nobody, in no group: the library's open fails with EACCES.
    const RunResult r = RunProgram("/usr/bin/setpriv",
                                   {"--reuid=65534", "--regid=65534", "--clear-groups", kTool,
                                    "--port", line.slave(), "--json", "hello"},
                                   "/");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.line_says), std::string::npos) << r.err;
    const Json error = Json::parse(r.out).at("error");
    // Both cases fail with code 4. They differ only in the hint: one says to join dialout, the
    // other names a udev rule.
    EXPECT_EQ(error.at("code"), 4 /* access denied */);
    EXPECT_NE(error.at("hint").get<std::string>().find(c.hint_says), std::string::npos) << error;
  }
}

// An output file that cannot be written fails before any traffic, naming
// the file the user gave (the trace shows no request went out).
TEST_F(ToolTest, AnUnwritableOutputFailsBeforeAnyTraffic) {
  StartSim({"--link", dir_ + "/bus"});
  // A folder named like a PNG, so that writing the image onto it fails even though the name looks
  // valid.
  fs::create_directory(dir_ + "/folder.png");
  const struct {
    const char *what;
    std::vector<std::string> arguments;
    const char *named;
  } cases[] = {
      {"image into no folder", {"image", "-o", "no/such/x.png"}, "no/such/x.png"},
      {"image onto a folder", {"image", "-o", "folder.png"}, "folder.png"},
      {"records into no folder", {"measure", "--output", "no/such/run.csv"}, "no/such/run.csv"},
      {"plot into no folder", {"measure", "--plot", "no/such/p.png"}, "no/such/p.png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // --trace writes the traffic to standard error, so a missing "dir=TX" there shows that no
    // request went out before the output check failed.
    std::vector<std::string> arguments{"--port", "./bus", "--trace"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult r = RunProgram(kTool, arguments, dir_);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(std::string("cannot write ") + c.named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dir=TX"), std::string::npos) << r.err;
  }
}

// Records replace an existing file only as a whole new one, and leave no
// temporary file; --append adds to it, with the header once.
TEST_F(ToolTest, RecordsReplaceAFileWholeOrAppendToIt) {
  const std::string path = dir_ + "/run.csv";
  // A file that already exists. A run that fails before measuring must leave its content exactly
  // as it was.
  std::ofstream(path) << "old\n";
  const RunResult failed = RunProgram(
      kTool, {"--port", "./no-such-bus", "measure", "--count", "2", "--output", "run.csv"}, dir_);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(ReadFile(path), "old\n") << "a run that never started replaced the file";

  // Each call runs two measurements on the simulated bus, with their records written to run.csv in
  // dir_.
  const auto run = [this](std::vector<std::string> extra) {
    std::vector<std::string> arguments{"--simulate", "measure",  "--count",
                                       "2",          "--output", "run.csv"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunProgram(kTool, arguments, dir_).exit_code;
  };
  ASSERT_EQ(run({}), 0);
  const std::string replaced = ReadFile(path);
  EXPECT_EQ(replaced.rfind("sequence,", 0), 0u) << replaced.substr(0, 80);
  ASSERT_EQ(run({"--append"}), 0);
  const std::string appended = ReadFile(path);
  // An appended file must start with the whole replaced file, so --append adds after the old
  // content and does not rewrite it.
  EXPECT_EQ(appended.rfind(replaced, 0), 0u) << "--append lost the file's start";
  size_t headers = 0;
  for (const std::string &line : Lines(appended)) headers += line.rfind("sequence,", 0) == 0;
  EXPECT_EQ(headers, 1u);
  // The replaced file holds one header and two measurements. Appending two more measurements
  // without a header brings it close to twice that size, so anything above 3/2 shows that records
  // were added.
  EXPECT_GT(appended.size(), replaced.size() * 3 / 2);

  std::vector<std::string> names;
  // Exactly one entry may remain in the folder, the records file itself, so no temporary file from
  // the replace is left behind.
  for (const auto &entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"run.csv"});
}

// A path relative to the current folder names that file, not a USB product
// description.
TEST_F(ToolTest, ARelativePortPathOpensTheFile) {
  StartSim({"--link", dir_ + "/bus"});
  const RunResult r = RunProgram(kTool, {"--port", "./bus", "hello"}, dir_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ToolTest, OutputThatCannotBeWrittenFailsWithStatusOne) {
  // The shell passes the tool's path as $0, and exec makes it the process whose exit status is
  // checked. Writes to /dev/full fail with ENOSPC, so the tool has to notice the failure of its
  // own standard output.
  const RunResult r = RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" --simulate measure --csv > /dev/full", kTool}, dir_);
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("measure"), std::string::npos) << lines[0];
}

TEST_F(ToolTest, JsonCarriesAPathThatIsNotUtf8) {
  // The byte 0xFF is not valid UTF-8.
  const RunResult r =
      RunProgram(kTool, {"--simulate", "image", "--json", "-o", "frame\xFF.pgm"}, dir_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In the JSON, the invalid byte is replaced by U+FFFD, while the file on disk keeps the raw byte
  // in its name.
  EXPECT_EQ(Json::parse(r.out)["output"], "frame\uFFFD.pgm");
  EXPECT_TRUE(fs::exists(dir_ + "/frame\xFF.pgm"));
}

// What the tool writes on a standard error that is a terminal: the test's
// own pseudo-terminal, read by a thread while the tool runs.
std::string StderrOnATerminal(const std::vector<std::string> &arguments, const std::string &dir) {
  // A reader thread collects everything the tool writes to the terminal while the tool runs. On
  // success, the text seen is returned; otherwise the tool's error output is returned, prefixed
  // with "failed: ".
  const PseudoTerminal terminal;
  // The returned text never matches what the callers expect, so a missing pseudo-terminal shows as
  // a failed check.
  if (!terminal.ok()) return "no pseudo-terminal";
  const int master = terminal.master();
  const std::string &slave_path = terminal.slave();
  // Held open so that the master never reads end-of-file between openings.
  const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::atomic<bool> done{false};
  std::string seen;
  std::thread reader([&] {
    for (;;) {
      pollfd entry{master, POLLIN, 0};
      // The poll waits at most 50 ms, so the thread notices done soon after the tool has exited.
      if (poll(&entry, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) seen.append(buffer, static_cast<size_t>(n));
        // After data arrives, the loop reads again without checking done, so output that is still
        // buffered is drained before the thread returns.
        if (n > 0) continue;
      }
      // done is set only after the tool has exited. The thread therefore returns only once a poll
      // finds nothing left and the tool is already gone.
      if (done) return;
    }
  });
  // The shell redirects the tool's standard error to the pseudo-terminal's slave, so the tool sees
  // a terminal there. Its standard output stays on the captured pipe.
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>\"" + slave_path + "\"", kTool};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  const RunResult r = RunProgram("/bin/sh", shell, dir);
  // seen is read only after join, so the thread's appends are complete and ordered before the
  // return.
  done = true;
  reader.join();
  close(slave);
  return r.exit_code == 0 ? seen : "failed: " + r.err;
}

TEST_F(ToolTest, ImageShowsAProgressBarOnATerminalOnly) {
  const std::string bar = StderrOnATerminal({"--simulate", "image"}, dir_);
  // The bar redraws its line with a carriage return and counts rows out of 120.
  EXPECT_NE(bar.find('\r'), std::string::npos) << bar;
  EXPECT_NE(bar.find("/120 rows"), std::string::npos) << bar;
  // With --no-progress, nothing reaches the terminal at all, not even an empty bar.
  EXPECT_EQ(StderrOnATerminal({"--simulate", "image", "--no-progress"}, dir_), "");
}

TEST_F(ToolTest, AMeasureStreamKeepsAStatusLineOnATerminalOnly) {
  const std::vector<std::string> stream = {"--simulate", "measure", "--every",  "0",
                                           "--count",    "30",      "--output", "run.csv"};
  const std::string seen = StderrOnATerminal(stream, dir_);
  // A carriage return followed by the escape sequence that erases to the end of the line rewrites
  // the status line in place.
  EXPECT_NE(seen.find("\r\033[Kmeasurements "), std::string::npos) << seen;
  EXPECT_NE(seen.find("30 measurements, 0 failed"), std::string::npos) << seen;
  // On a pipe, the summary line is still printed, but without any carriage return.
  const RunResult piped = RunProgram(kTool, stream, dir_);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_NE(piped.err.find("30 measurements, 0 failed"), std::string::npos) << piped.err;
}

// Ctrl-C or SIGTERM ends an endless stream between two measurements, with
// its summary and no failure.
TEST_F(ToolTest, AMeasureStreamEndsAtSigintOrSigtermWithItsSummary) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string err = dir_ + "/measure-" + std::to_string(signal_number) + ".err";
    // Measures every 20 with no count, so the stream would not end by itself. Standard error goes
    // to a file, so the summary can be read after the stop.
    Child stream(kTool, {"--simulate", "measure", "--every", "20", "--json"}, err);
    ASSERT_TRUE(stream.started());
    // The first record is awaited before the signal is sent, so the signal reaches a stream that
    // is already running.
    const std::string first = stream.ReadLine(milliseconds(20000));
    EXPECT_EQ(first.rfind("{\"sequence\":1,", 0), 0u) << first << ReadFile(err);
    const RunResult stopped = stream.Stop(signal_number);
    // The tool must catch the signal and exit 0 on its own. Being killed by the signal counts as a
    // failure.
    EXPECT_EQ(stopped.signal, 0) << "ended by the signal instead of stopping";
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_NE(ReadFile(err).find(" failed, in "), std::string::npos) << ReadFile(err);
  }
}

TEST_F(ToolTest, AMissingPortIsADeviceFailureNamingPortAddressAndCommand) {
  // The port path does not exist. The open fails with status 1, as a device failure and not as a
  // usage error.
  const RunResult r = Tool(dir_ + "/no-such-tty", {"-a", "9", "angle", "get"});
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("angle get"), std::string::npos);
  EXPECT_NE(lines[0].find(dir_ + "/no-such-tty"), std::string::npos);
  EXPECT_NE(lines[0].find("address 9"), std::string::npos);
}

TEST_F(ToolTest, SimulateRunsASubcommandAgainstABusInTheToolItself) {
  // --simulate with --address 6 answers as a device at address 6, so value7 is 6. The second run
  // puts --simulate after the subcommand.
  const RunResult hello =
      RunProgram(kTool, {"--simulate", "--address", "6", "hello", "--json"}, dir_);
  ASSERT_EQ(hello.exit_code, 0) << hello.err;
  EXPECT_EQ(Json::parse(hello.out)["hello"]["value7"], 6);
  const RunResult image = RunProgram(kTool, {"image", "--simulate", "-o", "sim.png"}, dir_);
  ASSERT_EQ(image.exit_code, 0) << image.err;
  Grey grey;
  EXPECT_TRUE(ReadPng(dir_ + "/sim.png", &grey));
}

// The pixel buffer is sized from the image header, not for the largest
// image a header could announce (16383 x 16383 bytes): the default 160 x 120
// image fits in the address space of a small machine.
TEST_F(ToolTest, ImageFitsInTheAddressSpaceOfASmallMachine) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's reserved address space would exceed the ulimit below before the tool allocates
  // anything.
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer reserves terabytes of address space";
#endif
#endif
  // ulimit -v 250000 allows 256,000,000 bytes of address space. A buffer for the largest possible
  // image would need 16383 * 16383 = 268,402,689 bytes and could not be allocated.
  const RunResult r = RunProgram(
      "/bin/sh",
      {"-c", "ulimit -v 250000 && exec \"$0\" --simulate image -o small.png --json", kTool}, dir_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json image = Json::parse(r.out);
  EXPECT_EQ(image["row_count"], 120);
  EXPECT_EQ(image["row_length"], 160);
  Grey grey;
  ASSERT_TRUE(ReadPng(dir_ + "/small.png", &grey));
  EXPECT_EQ(grey.width, 160u);
  EXPECT_EQ(grey.height, 120u);
}

TEST_F(ToolTest, DemoRunsEveryFunctionAndLeavesAPngInTheCurrentFolder) {
  // demo runs with no port given and must exit with status 0, printing each step on standard
  // output.
  const RunResult demo = RunProgram(kTool, {"demo"}, dir_);
  ASSERT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("Demo finished"), std::string::npos) << demo.out;
  for (const char *step : {"devices answer at addresses 1, 2", "read back: parameter 5 reads 300",
                           "locked: two measurements are equal and carry the frozen flag",
                           "locked again to release the result", "restored the angle from flash",
                           "angle after restoring: ", "after overwriting: parameter 5 reads 777",
                           "after restoring: parameter 5 reads 300"}) {
    EXPECT_NE(demo.out.find(step), std::string::npos) << step << "\n" << demo.out;
  }
  // The angle shown is the one the device computed from its tilted profile.
  EXPECT_EQ(demo.out.find("axes: angle 0 "), std::string::npos) << demo.out;
  Grey grey;
  // The picture is written to qx318-demo.png in the folder the demo runs in, and must have at
  // least one pixel.
  ASSERT_TRUE(ReadPng(dir_ + "/qx318-demo.png", &grey));
  EXPECT_GT(grey.width * grey.height, 0u);
}

}  // namespace
}  // namespace qx318::testing
