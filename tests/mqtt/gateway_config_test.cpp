// The configuration's check names file, line and key of every fault; the
// page docs/mqtt.md shows the topics and commands the code has.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <set>

#include "mqtt/commands.h"
#include "mqtt/topics.h"
#include "mqtt_fixture.h"

namespace qx318::testing {
namespace {

const std::string kGoodBus =
    "buses:\n"
    "  - name: east\n"
    "    port: /dev/ttyUSB0\n"
    "    devices:\n"
    "      - address: 1\n";

struct BadFile {
  std::string what;
  std::string text;
  std::vector<std::string> faults;  // each after "FILE:"
};

class GatewayConfigCheck : public GatewayFixture {};

TEST_F(GatewayConfigCheck, EveryFaultIsNamedByFileLineAndKey) {
  // Every fault string is searched for with the config path and a colon in front of it; the
  // not-YAML case checks only that a line number, 2, is given.
  const std::vector<BadFile> cases = {
      {"broker url of another scheme",
       "broker:\n  url: http://host\n" + kGoodBus,
       {"2: broker.url: http://host is no mqtt://HOST[:PORT]"}},
      {"port out of range",
       "broker:\n  url: mqtt://host:70000\n" + kGoodBus,
       {"2: broker.url: the port of mqtt://host:70000 is not 1-65535"}},
      {"misspelt key",
       "prefix: plant\n" + kGoodBus + "    bauds: 9600\n",
       {"7: buses[0].bauds: unknown key"}},
      {"address above 31",
       kGoodBus + "      - address: 40\n",
       {"6: buses[0].devices[1].address: must be a whole number from 0 to 31"}},
      {"address twice",
       kGoodBus + "      - address: 1\n",
       {"6: buses[0].devices[1].address: address 1 is given twice on this bus"}},
      {"bus twice",
       kGoodBus + "  - name: east\n    port: /dev/ttyUSB1\n    devices: [{address: 2}]\n",
       {"6: buses[1].name: bus east is given twice"}},
      {"interval no number",
       "buses:\n  - name: east\n    port: p\n    devices:\n      - {address: 1, measure_every: "
       "fast}\n",
       {"5: buses[0].devices[0].measure_every: must be a whole number from 1 to 4294967295"}},
      {"port missing",
       "buses:\n  - name: east\n    devices: [{address: 1}]\n",
       {"2: buses[0].port: missing"}},
      {"bus name with a slash",
       "buses:\n  - name: a/b\n    port: p\n    devices: [{address: 1}]\n",
       {"2: buses[0].name: 'a/b' cannot be one topic level"}},
      {"prefix with a wildcard",
       "prefix: plant/#\n" + kGoodBus,
       {"1: prefix: 'plant/#' has a wildcard"}},
      {"password without user",
       "broker:\n  url: mqtt://h\n  password_file: /etc/pw\n" + kGoodBus,
       {"3: broker.password_file: a password needs a username"}},
      {"no buses", "prefix: plant\n", {"1: buses: must list at least one bus"}},
      {"two faults at once",
       "commands: maybe\nqueue: 0\n" + kGoodBus,
       {"1: commands: must be true or false", "2: queue: must be a whole number from 1"}},
      {"direction control of another kind",
       kGoodBus + "    rs485: auto\n",
       {"6: buses[0].rs485: must be kernel or software"}},
      {"echo no flag", kGoodBus + "    echo: maybe\n", {"6: buses[0].echo: must be true or false"}},
      {"RTS delay without the driver's mode",
       kGoodBus + "    rs485: software\n    rts_delay_after_us: 500\n",
       {"7: buses[0].rts_delay_after_us: needs rs485: kernel"}},
      {"settle time beyond a minute",
       kGoodBus + "    settle_ms: 70000\n",
       {"6: buses[0].settle_ms: must be a whole number from 0 to 60000"}},
      {"not YAML", "buses: [\n  - name: east\n", {"2: "}},
  };
  for (const BadFile &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = WriteConfig(c.text, "bad.yaml");
    // --check reads the file and reports without running; faults must exit with 1 and leave stdout
    // empty.
    const RunResult r = RunProgram(kGateway, {"--check", "--config", path});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const std::string &fault : c.faults) {
      EXPECT_NE(r.err.find(path + ":" + fault), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // A valid file that uses every key the checks above reject, including measure_every: continuous
  // where "fast" is refused.
  const std::string good = WriteConfig(
      "broker:\n  url: mqtts://broker.plant:8883\n  client_id: line-7\n  keepalive: 20\n"
      "  username: gw\n  password_file: /etc/qx318/pw\nprefix: plant/qx318\ncommands: true\n"
      "queue: 1000\n" +
      kGoodBus + "      - {address: 2, measure_every: continuous, image_every: 60}\n" +
      "    echo: true\n    rs485: kernel\n    rts_delay_before_us: 500\n"
      "    rts_delay_after_us: 0\n    settle_ms: 0\n");
  const RunResult r = RunProgram(kGateway, {"--check", "--config", good});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The summary counts buses and devices: one bus holding devices 1 and 2.
  EXPECT_NE(r.out.find("fine: broker mqtts://broker.plant:8883, 1 bus, 2 devices"),
            std::string::npos)
      << r.out;
}

TEST_F(GatewayConfigCheck, CommandLineFaultsAreUsageErrors) {
  // Faults on the command line exit with 2, apart from the 1 given for faults in a config file.
  EXPECT_EQ(RunProgram(kGateway, {"--address", "1"}).exit_code, 2);
  EXPECT_EQ(RunProgram(kGateway, {"--simulate", "--broker", "tcp://x"}).exit_code, 2);
  EXPECT_EQ(RunProgram(kGateway, {"--simulate", "--address", "40"}).exit_code, 2);
  EXPECT_EQ(RunProgram(kGateway, {"--simulate", "--name", "a+b"}).exit_code, 2);
  EXPECT_EQ(RunProgram(kGateway, {"--simulate", "--rs485", "auto"}).exit_code, 2);
  const RunResult delay = RunProgram(kGateway, {"--simulate", "--rts-delay-before", "100"});
  EXPECT_EQ(delay.exit_code, 2);
  EXPECT_NE(delay.err.find("need --rs485 kernel"), std::string::npos) << delay.err;
  const std::string path = WriteConfig("prefix: p\n" + kGoodBus);
  // The config names a bus, so also giving --port is refused.
  const RunResult both = RunProgram(kGateway, {"--config", path, "--port", "/dev/ttyUSB0"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("--port cannot be given with --config"), std::string::npos) << both.err;
}

// The cells of the page's table rows that start with a backticked name.
std::set<std::string> FirstCells(const std::string &page, const std::string &starts_with) {
  std::set<std::string> cells;
  std::ifstream in(page);
  std::string line;
  // starts_with goes into the pattern unescaped, so a caller may pass a regex group. A row such as
  // "| `hello` | …" yields "hello"; rows whose first cell is not backticked are skipped.
  const std::regex row("^\\| `(" + starts_with + "[^`]*)` \\|");
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, row)) cells.insert(match[1]);
  }
  return cells;
}

TEST(GatewayPage, ShowsEveryTopicAndCommandOfTheCode) {
  std::set<std::string> topics;
  for (const mqtt::TopicRow &row : mqtt::TopicTable()) topics.insert(row.pattern);
  // Comparing whole sets fails both for a topic the page lacks and for a page row the code does
  // not have.
  EXPECT_EQ(FirstCells(QX318_MQTT_PAGE, "PREFIX/"), topics);
  const std::vector<std::string> &names = mqtt::CommandNames();
  // The alternation covers the command name prefixes; a command named otherwise would be left out
  // of the page's set and make the sets differ.
  EXPECT_EQ(FirstCells(QX318_MQTT_PAGE, "(?:param|params|angle|lock|rotate|measure|image|hello)"),
            std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace qx318::testing

namespace qx318::testing {
namespace {

TEST_F(GatewayConfigCheck, SighupReadsTheFileAgainAndKeepsTheRunningOneWhenItHasFaults) {
  StartBroker();
  const std::string bus = StartBus("bus", "1,2");
  Client watcher(broker_->port(), {"qx318/#"});
  ASSERT_TRUE(watcher.WaitSubscribed());
  // The files differ only in the device address, so a reload shows up as a change of measurement
  // topic.
  const auto file = [&](int address) {
    return "broker: {url: \"" + broker_->url() +
           "\", client_id: reload}\nbuses:\n"
           "  - {name: bus, port: \"" +
           bus + "\", devices: [{address: " + std::to_string(address) + ", measure_every: 50}]}\n";
  };
  const std::string path = WriteConfig(file(1));
  StartGateway({"--config", path});
  ASSERT_TRUE(watcher.WaitOn("qx318/bus/1/measurement", 5, milliseconds(10000)));

  // A file with a fault: reported, and device 1 goes on.
  WriteConfig("buses: [{name: bus}]\n");
  // The fault file replaces the file at path, as the fault message expected below shows.
  kill(gateway_->pid(), SIGHUP);
  ASSERT_TRUE(WaitFor(
      [this] { return GatewayErrors().find("running configuration stays") != std::string::npos; },
      milliseconds(10000)));
  EXPECT_NE(GatewayErrors().find(path + ":1: buses[0].port: missing"), std::string::npos);
  // Five more records for device 1 after the refused reload show that polling was not interrupted.
  const std::size_t still = watcher.On("qx318/bus/1/measurement").size();
  ASSERT_TRUE(watcher.WaitOn("qx318/bus/1/measurement", still + 5, milliseconds(10000)));

  // A sound file: device 2 instead of 1.
  WriteConfig(file(2));
  kill(gateway_->pid(), SIGHUP);
  ASSERT_TRUE(watcher.WaitOn("qx318/bus/2/measurement", 5, milliseconds(15000))) << GatewayErrors();
  // After the sound reload, device 1's count must stop growing; 500 ms is enough time for new
  // records at a 50 interval.
  const std::size_t device_one = watcher.On("qx318/bus/1/measurement").size();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(watcher.On("qx318/bus/1/measurement").size(), device_one);
  // Dropping device 1 on reload leaves it marked offline.
  EXPECT_EQ(watcher.On("qx318/bus/1/status").back().json()["online"], false);
  EXPECT_EQ(StopGateway().exit_code, 0);
  const auto records = Records(watcher, "qx318/bus/2/measurement");
  // Device 2 is numbered from 1 in its own sequence.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["sequence"], i + 1);
}

}  // namespace
}  // namespace qx318::testing
