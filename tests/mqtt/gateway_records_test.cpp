// The records: every measurement of every device arrives once, in order,
// numbered without a gap, and carries what the simulator sent; statuses and
// hello are retained; SIGTERM in the middle of an image ends cleanly.
#include <gtest/gtest.h>

#include "mqtt_fixture.h"

namespace qx318::testing {
namespace {

// An empty subclass, so both tests share GatewayFixture's set-up and teardown under their own
// suite name.
class GatewayRecords : public GatewayFixture {};

TEST_F(GatewayRecords, TwoBusesTwoDevicesTenSecondsEveryRecordOnceInOrderAsSent) {
  Broker &broker = StartBroker();
  const std::string east = StartBus("east", "1,2");
  const std::string west = StartBus("west", "3,4");
  Client subscriber(broker.port(), {"plant/#"});
  ASSERT_TRUE(subscriber.WaitSubscribed());
  // Each device is polled every 50 ms, and prefix plant makes its topics
  // plant/<bus>/<address>/..., which the subscriber's plant/# filter and the loop below both rely
  // on.
  const std::string config = WriteConfig(
      "broker:\n  url: " + broker.url() +
      "\n  client_id: records\nprefix: plant\nbuses:\n"
      "  - name: east\n    port: " +
      east +
      "\n    devices:\n"
      "      - {address: 1, measure_every: 50}\n      - {address: 2, measure_every: 50}\n"
      "  - name: west\n    port: " +
      west +
      "\n    devices:\n"
      "      - {address: 3, measure_every: 50}\n      - {address: 4, measure_every: 50}\n");
  StartGateway({"--config", config});
  // Ten seconds at 50 ms gives about 200 polls per device, which is where the later bound of more
  // than 100 records comes from.
  std::this_thread::sleep_for(seconds(10));
  const RunResult stopped = StopGateway();
  EXPECT_EQ(stopped.exit_code, 0) << GatewayErrors();
  // Two messages on the gateway's status topic, online then offline, show that everything the
  // gateway published before stopping has reached the subscriber.
  ASSERT_TRUE(subscriber.WaitOn("plant/gateway/records/status", 2, milliseconds(5000)));
  const std::string west_trace = SimErrors();
  StopSim();
  const std::string east_trace = SimErrors();
  StopSim();

  const std::vector<std::pair<std::string, int>> devices = {
      {"east", 1}, {"east", 2}, {"west", 3}, {"west", 4}};
  for (const auto &[bus, address] : devices) {
    SCOPED_TRACE(bus + "/" + std::to_string(address));
    const std::vector<Json> records =
        Records(subscriber, "plant/" + bus + "/" + std::to_string(address) + "/measurement");
    // These values are decoded from the answer bytes the simulator logged, so the check below
    // compares content, not just counts.
    const std::vector<SentMeasurement> sent =
        MeasurementsInTrace(bus == "east" ? east_trace : west_trace, address);
    // About 200 at 50 ms; far fewer means the polls were slowed.
    EXPECT_GT(records.size(), 100u);
    // Counts must match and sequence numbers must run 1, 2, 3…, so a lost, doubled or reordered
    // record fails here.
    ExpectRecordsAsSent(records, sent, address);
    if (!records.empty()) {
      // Only the length is checked: a date, a time with six fractional digits and a Z make 27
      // characters.
      EXPECT_EQ(records.front()["time_utc"].get<std::string>().size(),
                std::string("2026-12-10T14:45:14.626262Z").size());
    }
    const auto hello = subscriber.On("plant/" + bus + "/" + std::to_string(address) + "/hello");
    ASSERT_FALSE(hello.empty());
    EXPECT_EQ(hello.back().json()["value7"], address);
    const auto statuses = subscriber.On("plant/" + bus + "/" + std::to_string(address) + "/status");
    ASSERT_FALSE(statuses.empty());
    const Json last = statuses.back().json();
    // The last status is the one sent at shutdown; exchanges counts every measurement plus the
    // hello, so 200 records give 201.
    EXPECT_EQ(last["online"], false);
    EXPECT_EQ(last["exchanges"], records.size() + 1);  // the hello too
    EXPECT_EQ(last["records_dropped"], 0);
  }
  const auto gateway = subscriber.On("plant/gateway/records/status");
  // The WaitOn above guaranteed at least two messages here, so front() and back() both exist.
  EXPECT_EQ(gateway.front().payload, "online");
  EXPECT_EQ(gateway.back().payload, "offline");
}

TEST_F(GatewayRecords, SigtermDuringAnImageEndsCleanlyWithEveryStatusOffline) {
  Broker &broker = StartBroker();
  // 120 x 160 pixels take about 3.4 s at 57600 baud.
  const std::string bus = StartBus("bus", "1,2", {"--baud", "57600"});
  Client client(broker.port(), {"qx318/#"});
  ASSERT_TRUE(client.WaitSubscribed());
  // The gateway is configured by flags instead of YAML, and without a prefix its topics start with
  // qx318/, matching the client's filter.
  StartGateway({"--broker", broker.url(), "--port", bus, "--address", "1,2", "--commands", "--baud",
                "57600", "--measure-every", "100", "--client-id", "imaging"});
  ASSERT_TRUE(client.WaitOn("qx318/bus/1/hello", 1, milliseconds(10000)));
  client.Publish("qx318/bus/1/cmd/image", R"({"id":"img"})");
  // The trace showing GET_IMAGE proves the transfer has begun, and the 300 ms pause then lands
  // SIGTERM well inside it.
  ASSERT_TRUE(WaitFor([this] { return SimErrors().find("GET_IMAGE") != std::string::npos; },
                      milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(300));
  const RunResult stopped = StopGateway();
  EXPECT_EQ(stopped.exit_code, 0) << GatewayErrors();
  EXPECT_EQ(stopped.signal, 0);
  // The transfer was read to its end (the simulator sent it whole) and
  // not kept.
  EXPECT_EQ(SimErrors().find("answer not sent completely"), std::string::npos);
  EXPECT_TRUE(client.On("qx318/bus/1/image").empty());
  // The interrupted command still gets a failure reply carrying its id.
  ASSERT_TRUE(client.WaitOn("qx318/bus/1/reply", 1, milliseconds(5000)));
  const Json reply = client.On("qx318/bus/1/reply").front().json();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["id"], "img");
  // Device 2, which was only polled, must also end with an offline status.
  for (const char *topic : {"qx318/bus/1/status", "qx318/bus/2/status"}) {
    ASSERT_FALSE(client.On(topic).empty()) << topic;
    EXPECT_EQ(client.On(topic).back().json()["online"], false) << topic;
  }
  EXPECT_EQ(client.On("qx318/gateway/imaging/status").back().payload, "offline");
}

}  // namespace
}  // namespace qx318::testing
