// Faults lose nothing silently: a broker restarted as a service restarts
// it, a broker killed outright, a broker away longer than the queue holds,
// a bus whose simulator dies and comes back, and TLS with the test's own CA
// (and a wrong one, refused).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "mqtt_fixture.h"

namespace qx318::testing {
namespace {

class GatewayFaults : public GatewayFixture {
 protected:
  // Arguments for a gateway with one bus at address 1 and a given poll interval and client id.
  std::vector<std::string> OneBus(const std::string &bus, const std::string &every,
                                  const std::string &client_id) {
    return {"--broker", broker_->url(),    "--port", bus,           "--address",
            "1",        "--measure-every", every,    "--client-id", client_id};
  }
};

// Each sequence's payloads: a duplicate must be the same record again.
std::map<uint64_t, std::string> BySequence(const std::vector<Message> &messages) {
  std::map<uint64_t, std::string> seen;
  for (const Message &m : messages) {
    const uint64_t sequence = m.json()["sequence"].get<uint64_t>();
    // emplace keeps the first payload; a later copy of the same sequence must be identical to it,
    // not a different record under a reused number.
    const auto [at, fresh] = seen.emplace(sequence, m.payload);
    if (!fresh) {
      EXPECT_EQ(at->second, m.payload) << "sequence " << sequence << " differs";
    }
  }
  return seen;
}

// Keys in a map are sorted and unique, so first 1 and last equal to the size mean every number
// from 1 to n is present; {1,2,4} has size 3 but ends at 4 and fails.
void ExpectNoGap(const std::map<uint64_t, std::string> &seen) {
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.begin()->first, 1u);
  EXPECT_EQ(seen.rbegin()->first, seen.size()) << "a sequence is missing";
}

TEST_F(GatewayFaults, BrokerRestartedAsAServiceLeavesNoGapAtAPersistentSubscriber) {
  StartBroker();
  const std::string bus = StartBus("bus", "1");
  // MQTT 3.1.1 with a kept session: the broker queues for it while away.
  Client watcher(broker_->port(), {"qx318/bus/1/measurement"}, MQTT_PROTOCOL_V311, "watcher",
                 false);
  ASSERT_TRUE(watcher.WaitSubscribed());
  StartGateway(OneBus(bus, "20", "restarted"));
  // Two seconds of records before the broker goes away.
  std::this_thread::sleep_for(seconds(2));
  broker_->Stop();
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(broker_->Start());
  // A second connect means the watcher has resumed its kept session on the restarted broker.
  ASSERT_TRUE(WaitFor([&] { return watcher.connects() >= 2; }, milliseconds(10000)));
  // Five seconds lets the gateway reconnect, resend and go on publishing.
  std::this_thread::sleep_for(seconds(5));
  const std::size_t before_stop = watcher.On("qx318/bus/1/measurement").size();
  EXPECT_EQ(StopGateway().exit_code, 0) << GatewayErrors();
  // A second's pause lets the last records reach the watcher before its messages are read.
  std::this_thread::sleep_for(seconds(1));
  const auto seen = BySequence(watcher.On("qx318/bus/1/measurement"));
  ExpectNoGap(seen);
  // Records went on after the restart.
  EXPECT_GT(before_stop, 150u);
}

TEST_F(GatewayFaults, BrokerKilledEveryUnacknowledgedRecordIsSentAgain) {
  StartBroker();
  const std::string bus = StartBus("bus", "1");
  Client watcher(broker_->port(), {"qx318/bus/1/measurement"});
  ASSERT_TRUE(watcher.WaitSubscribed());
  StartGateway(OneBus(bus, "10", "killed"));
  std::this_thread::sleep_for(seconds(2));
  // A kill gives the broker no clean shutdown, unlike Stop in the test above.
  broker_->Kill();
  // Counted right after the kill, as the base for the progress check below.
  const std::size_t before_kill = watcher.On("qx318/bus/1/measurement").size();
  // The watcher is back (every second) before the gateway's back-off (1 s,
  // then 2 s) reaches the broker again.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(WaitFor([&] { return watcher.connects() >= 2; }, milliseconds(10000)));
  // 200 records past the kill count show that publishing has resumed well after reconnecting, so
  // any resends have had time to arrive.
  ASSERT_TRUE(
      WaitFor([&] { return watcher.On("qx318/bus/1/measurement").size() > before_kill + 200; },
              milliseconds(15000)));
  EXPECT_EQ(StopGateway().exit_code, 0) << GatewayErrors();
  std::this_thread::sleep_for(seconds(1));
  ExpectNoGap(BySequence(watcher.On("qx318/bus/1/measurement")));
}

TEST_F(GatewayFaults, QueueBoundExceededDropsTheOldestCountsThemAndKeepsTheRestInOrder) {
  StartBroker();
  const std::string bus = StartBus("bus", "1");
  std::vector<std::string> topics = {"qx318/bus/1/measurement", "qx318/bus/1/status"};
  {
    // The scope subscribes a persistent session and then drops it, so the broker holds messages
    // for keeper while it is away.
    Client keeper(broker_->port(), topics, MQTT_PROTOCOL_V311, "keeper", false);
    ASSERT_TRUE(keeper.WaitSubscribed());
  }
  // With the broker down before the gateway starts, every record waits in the gateway's own queue,
  // bounded at 40.
  broker_->Stop();
  std::vector<std::string> arguments = OneBus(bus, "10", "bounded");
  arguments.insert(arguments.end(), {"--queue", "40"});
  StartGateway(arguments);
  // Three seconds at a 10 interval produces far more records than the 40 the queue holds.
  std::this_thread::sleep_for(seconds(3));
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(WaitFor([this] { return GatewayErrors().find("connected") != std::string::npos; },
                      milliseconds(15000)));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(StopGateway().exit_code, 0) << GatewayErrors();
  // Reconnecting with the same client id and a kept session receives what the broker held for
  // keeper.
  Client keeper(broker_->port(), topics, MQTT_PROTOCOL_V311, "keeper", false);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto statuses = keeper.On("qx318/bus/1/status");
        // The offline status comes last from the stopping gateway, so once it is seen the records
        // before it have been delivered.
        return !statuses.empty() && statuses.back().json()["online"] == false;
      },
      milliseconds(10000)));
  const auto records = Records(keeper, "qx318/bus/1/measurement");
  ASSERT_FALSE(records.empty());
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_GT(records[i]["sequence"], records[i - 1]["sequence"]) << "out of order";
  }
  const uint64_t last = records.back()["sequence"];
  const uint64_t dropped = keeper.On("qx318/bus/1/status").back().json()["records_dropped"];
  EXPECT_GT(dropped, 100u);
  // Every sequence up to the last was either delivered or counted as dropped: a last of 240 with
  // 40 received means 200 dropped.
  EXPECT_EQ(last - records.size(), dropped) << "each missing record is counted once";
  // The oldest went.
  EXPECT_GT(records.front()["sequence"], 1);
}

TEST_F(GatewayFaults, ABusWhoseSimulatorDiesGoesOfflineWithItsReasonAndComesBack) {
  StartBroker();
  const std::string east = StartBus("east", "1");
  const std::string west = StartBus("west", "2");
  Client watcher(broker_->port(), {"qx318/#"});
  ASSERT_TRUE(watcher.WaitSubscribed());
  const std::string config =
      WriteConfig("broker: {url: \"" + broker_->url() +
                  "\", client_id: buses}\nbuses:\n"
                  "  - {name: east, port: \"" +
                  east +
                  "\", devices: [{address: 1, measure_every: 50}]}\n"
                  "  - {name: west, port: \"" +
                  west + "\", devices: [{address: 2, measure_every: 50}]}\n");
  StartGateway({"--config", config});
  ASSERT_TRUE(watcher.WaitOn("qx318/east/1/measurement", 10, milliseconds(10000)));
  // sims_.front() is the east simulator, started first; SIGKILL ends it without any cleanup.
  sims_.front()->Stop(SIGKILL);
  const auto offline = [&] {
    for (const Message &m : watcher.On("qx318/east/1/status")) {
      if (m.json()["online"] == false) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(offline, milliseconds(10000)));
  // The loop keeps the last offline status, the one that describes the kill.
  Json gone;
  for (const Message &m : watcher.On("qx318/east/1/status")) {
    if (m.json()["online"] == false) gone = m.json();
  }
  EXPECT_TRUE(gone["last_failure"].is_object()) << gone.dump();
  // The failure code is checked only to be positive; the reason only to be non-empty.
  EXPECT_GT(gone["last_failure"]["code"].get<int>(), 0) << gone.dump();
  EXPECT_FALSE(gone["last_failure"]["reason"].get<std::string>().empty());
  // The other bus goes on meanwhile.
  const std::size_t west_then = watcher.On("qx318/west/2/measurement").size();
  std::this_thread::sleep_for(seconds(2));
  // West keeps publishing at its 50 interval while east is down; 20 new records in 2 s is a low
  // bar.
  EXPECT_GT(watcher.On("qx318/west/2/measurement").size(), west_then + 20);
  const std::size_t statuses = watcher.On("qx318/east/1/status").size();
  // The simulator is started again under the same bus name; the gateway must reopen it by itself.
  StartBus("east", "1");
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto all = watcher.On("qx318/east/1/status");
        // Only a status newer than the count taken before the restart counts, and the latest one
        // must say online.
        return all.size() > statuses && all.back().json()["online"] == true;
      },
      milliseconds(40000)))
      << GatewayErrors();
  const std::size_t east_then = watcher.On("qx318/east/1/measurement").size();
  ASSERT_TRUE(watcher.WaitOn("qx318/east/1/measurement", east_then + 10, milliseconds(10000)));
  EXPECT_EQ(StopGateway().exit_code, 0);
  // Both devices' sequences run without a gap: the west one was never
  // disturbed, the east one numbers on after the reopen.
  for (const char *topic : {"qx318/west/2/measurement", "qx318/east/1/measurement"}) {
    SCOPED_TRACE(topic);
    const auto records = Records(watcher, topic);
    // East resumes its numbering after the reopen instead of restarting at 1 or skipping.
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i]["sequence"], i + 1);
  }
  // West went offline only when the gateway stopped.
  const auto west_statuses = watcher.On("qx318/west/2/status");
  // The last west status comes from the gateway stopping, so only the earlier ones must say
  // online.
  for (std::size_t i = 0; i + 1 < west_statuses.size(); ++i) {
    EXPECT_EQ(west_statuses[i].json()["online"], true) << west_statuses[i].payload;
  }
}

// The test's own certificate authority, a server certificate for
// 127.0.0.1 signed by it, and a second authority that signed nothing here.
void MakeCertificates(const std::string &dir) {
  WriteText(dir + "/san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // set -e stops at the first failing openssl step. The steps make the CA, a second CA that signs
  // nothing, the server key and request, and the server certificate signed by the first CA.
  const std::string script =
      "set -e\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "
      "/CN=test-ca\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -days 2 "
      "-subj /CN=other-ca\n"
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost\n"
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
      "-days 2 -extfile san.ext\n";
  // Run inside dir, so every file lands next to san.ext.
  const RunResult r = RunProgram("/bin/sh", {"-c", script}, dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(GatewayFaults, TlsWithTheTestsOwnCaWorksAndAWrongCaIsRefused) {
  MakeCertificates(dir_);
  const int tls_port = FreePort();
  // The TLS listener is added to the broker's plain port, which the watcher below still uses.
  StartBroker("listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + dir_ +
              "/ca.crt\ncertfile " + dir_ + "/server.crt\nkeyfile " + dir_ + "/server.key\n");
  const std::string bus = StartBus("bus", "1");
  Client watcher(broker_->port(), {"right/#", "wrong/#"});
  ASSERT_TRUE(watcher.WaitSubscribed());
  // The prefix doubles as client id and file name, so the wrong and right runs publish under
  // different topics.
  const auto config = [&](const std::string &prefix, const std::string &ca) {
    return WriteConfig("broker:\n  url: mqtts://127.0.0.1:" + std::to_string(tls_port) +
                           "\n  client_id: " + prefix + "\n  ca_file: " + dir_ + "/" + ca +
                           "\nprefix: " + prefix + "\nbuses:\n  - name: bus\n    port: " + bus +
                           "\n    devices: [{address: 1, measure_every: 100}]\n",
                       prefix + ".yaml");
  };
  // With the other CA the broker's certificate cannot be verified; three seconds gives the gateway
  // time to try and log the refusal.
  StartGateway({"--config", config("wrong", "other.crt")});
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(StopGateway().exit_code, 0);
  // The gateway's stderr is read as a file, after stopping, so all of the run's output is in it.
  const std::string refused = ReadFile(gateway_err_);
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("connected"), std::string::npos) << refused;
  // Nothing at all, not even a status, arrived from the refused run.
  EXPECT_TRUE(watcher.Messages().empty());

  StartGateway({"--config", config("right", "ca.crt")});
  ASSERT_TRUE(watcher.WaitOn("right/bus/1/measurement", 5, milliseconds(10000))) << GatewayErrors();
  EXPECT_EQ(StopGateway().exit_code, 0);
  // The first message on the gateway's own status topic is the plain string "online", not JSON.
  EXPECT_EQ(watcher.On("right/gateway/right/status").front().payload, "online");
}

}  // namespace
}  // namespace qx318::testing
