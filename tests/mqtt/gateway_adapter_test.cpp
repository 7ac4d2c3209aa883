// A bus whose adapter echoes: with `echo: true` the gateway reads every
// request back and the devices answer as on any bus; the same adapter
// without it gets no hello (the echo is no answer) and says why.
#include <gtest/gtest.h>

#include "mqtt_fixture.h"

namespace qx318::testing {
namespace {

class GatewayAdapter : public GatewayFixture {};

TEST_F(GatewayAdapter, AnEchoingBusWorksWithEchoTrueAndFailsWithoutIt) {
  Broker &broker = StartBroker();
  const std::string deaf = StartBus("deaf", "2", {"--echo"});
  const std::string echoing = StartBus("echoing", "1", {"--echo"});
  Client subscriber(broker.port(), {"plant/#"});
  ASSERT_TRUE(subscriber.WaitSubscribed());
  const std::string config =
      WriteConfig("broker:\n  url: " + broker.url() +
                  "\n  client_id: adapters\nprefix: plant\nbuses:\n"
                  "  - name: echoing\n    port: " +
                  echoing +
                  "\n    echo: true\n    settle_ms: 50\n"
                  "    devices: [{address: 1, measure_every: 100}]\n"
                  "  - name: deaf\n    port: " +
                  deaf + "\n    devices: [{address: 2, measure_every: 100}]\n");
  StartGateway({"--config", config});
  ASSERT_TRUE(subscriber.WaitOn("plant/echoing/1/hello", 1, milliseconds(10000)))
      << GatewayErrors();
  EXPECT_EQ(subscriber.On("plant/echoing/1/hello").back().json()["value7"], 1);
  ASSERT_TRUE(subscriber.WaitOn("plant/echoing/1/measurement", 3, milliseconds(10000)));
  // The other bus has had the same time and more, and its status says why
  // nothing came.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto statuses = subscriber.On("plant/deaf/2/status");
        return !statuses.empty() && !statuses.back().json()["last_failure"].is_null();
      },
      milliseconds(10000)));
  const RunResult stopped = StopGateway();
  EXPECT_EQ(stopped.exit_code, 0) << GatewayErrors();
  EXPECT_TRUE(subscriber.On("plant/deaf/2/hello").empty());
  // Its polls are published as failed records: the echo was never taken
  // for a measurement.
  for (const Message &record : subscriber.On("plant/deaf/2/measurement")) {
    const Json json = record.json();
    EXPECT_TRUE(json.contains("error")) << record.payload;
    EXPECT_FALSE(json.contains("pairs")) << record.payload;
  }
  for (const Message &record : subscriber.On("plant/echoing/1/measurement")) {
    EXPECT_FALSE(record.json().contains("error")) << record.payload;
  }
  EXPECT_EQ(subscriber.On("plant/deaf/2/status").back().json()["online"], false);
  // The echoing bus's simulator gave every request back before answering.
  const std::string echoing_trace = SimErrors();
  EXPECT_NE(echoing_trace.find("echo"), std::string::npos);
  StopSim();
  StopSim();
}

}  // namespace
}  // namespace qx318::testing
