// Commands: each one's round trip over MQTT 5 (response topic, correlation
// data) and over 3.1.1 (the reply topic, the id echoed); bad input refused
// with its fault named and nothing sent on the bus; commands between polls
// never spoil a record; commands off.
#include <gtest/gtest.h>

#include <set>

#include "mqtt_fixture.h"

namespace qx318::testing {
namespace {

class GatewayCommands : public GatewayFixture {
 protected:
  // One bus of device 1 (and 2), commands on unless told otherwise.
  void StartOneBus(const std::vector<std::string> &more, const std::string &every = "200") {
    StartBroker();
    bus_ = StartBus("bus", "1,2");
    std::vector<std::string> arguments = {"--broker",    broker_->url(), "--port",          bus_,
                                          "--address",   "1,2",          "--measure-every", every,
                                          "--client-id", "commands"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    replies_ =
        std::make_unique<Client>(broker_->port(), std::vector<std::string>{"qx318/#", "answers/#"});
    ASSERT_TRUE(replies_->WaitSubscribed());
    StartGateway(arguments);
    ASSERT_TRUE(replies_->WaitOn("qx318/bus/1/hello", 1, milliseconds(10000))) << GatewayErrors();
  }

  // Sends over MQTT 5 and waits for the one reply on answers/NAME.
  Json Ask(const std::string &topic, const std::string &payload, const std::string &tag) {
    // The third and fourth arguments carry the MQTT 5 response topic and correlation data; the tag
    // makes both unique per call, so a reply cannot be confused with the one from an earlier Ask.
    replies_->Publish(topic, payload, "answers/" + tag, "corr-" + tag);
    EXPECT_TRUE(replies_->WaitOn("answers/" + tag, 1, milliseconds(10000))) << tag;
    const auto got = replies_->On("answers/" + tag);
    // With no reply, an empty Json is returned so the caller's field checks fail and report,
    // instead of reading from an empty list.
    if (got.empty()) return Json();
    EXPECT_EQ(got.front().correlation, "corr-" + tag);
    return got.front().json();
  }

  // Port path of the simulated bus serving devices 1 and 2, as returned by StartBus and passed to
  // the gateway with --port.
  std::string bus_;
  // One subscriber for both the gateway's own topics and the answers/ response topics, shared by
  // the tests and by Ask.
  std::unique_ptr<Client> replies_;
};

struct RoundTrip {
  const char *name;
  const char *payload;  // without id
  const char *key;      // a field the reply must carry
};

// Each row is sent twice in the test below, once over MQTT 5 and once over 3.1.1; the row count is
// also the number of replies expected on the 3.1.1 reply topic.
const RoundTrip kRoundTrips[] = {
    {"hello", "{}", "hello"},
    {"param-set", R"({"code":"0x0205","value":300,"verify":true})", "verified"},
    {"param-get", R"({"code":517})", "value"},
    {"params-save", "{}", "saved"},
    {"params-restore", "{}", "restored"},
    {"lock", "{}", "sent"},
    {"lock", "{}", "sent"},
    {"rotate", "{}", "angle"},
    {"angle-get", "{}", "angle"},
    {"angle-save", "{}", "saved"},
    {"angle-restore", "{}", "restored"},
    {"measure", "{}", "pairs"},
    {"image", "{}", "row_count"},
};

TEST_F(GatewayCommands, EveryCommandRoundTripsOverMqtt5AndOver311) {
  StartOneBus({"--commands"});
  Client v311(broker_->port(), {}, MQTT_PROTOCOL_V311);
  ASSERT_TRUE(v311.WaitSubscribed());
  int n = 0;
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    // The counter keeps tags distinct even for repeated names: the two lock rows become lock-6 and
    // lock-7, so each has its own answers/ topic.
    const std::string tag = std::string(c.name) + "-" + std::to_string(++n);
    const Json reply = Ask("qx318/bus/1/cmd/" + std::string(c.name), c.payload, tag);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(reply.contains(c.key)) << reply.dump();
    // Over MQTT 5 the payload has no id and the correlation data does the matching, so the reply
    // carries no id either.
    EXPECT_FALSE(reply.contains("id"));

    // 3.1.1: no properties, the id tells the reply apart.
    Json payload = Json::parse(c.payload);
    payload["id"] = tag;
    // The reply topic gathers every 3.1.1 reply of earlier rows, so the count taken here lets the
    // wait below look for exactly one more.
    const std::size_t before = replies_->On("qx318/bus/1/reply").size();
    v311.Publish("qx318/bus/1/cmd/" + std::string(c.name), payload.dump());
    ASSERT_TRUE(replies_->WaitOn("qx318/bus/1/reply", before + 1, milliseconds(10000)));
    // back() is this row's reply, because each earlier row was waited for before this one was
    // sent.
    const Json old = replies_->On("qx318/bus/1/reply").back().json();
    EXPECT_EQ(old["ok"], true) << old.dump();
    EXPECT_EQ(old["id"], tag);
    EXPECT_TRUE(old.contains(c.key)) << old.dump();
  }
  // What param-set wrote, param-get reads back.
  EXPECT_EQ(Ask("qx318/bus/1/cmd/param-get", R"({"code":"0x0205"})", "read-back")["value"], 300);
  // The measure command's record joins the device's numbered stream; the
  // image command published the image.
  EXPECT_FALSE(replies_->On("qx318/bus/1/image").empty());
  EXPECT_EQ(replies_->On("qx318/bus/1/image/info").back().json()["row_count"], 120);
  EXPECT_EQ(StopGateway().exit_code, 0);
  // Records are read after the gateway has stopped, so the list is complete when its numbering is
  // checked.
  const std::vector<Json> records = Records(*replies_, "qx318/bus/1/measurement");
  // Records from polls and from the measure command share one counter: each sequence must equal
  // its position plus one, with no gap or repeat.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["sequence"], i + 1);
  // Exactly one reply per request: no more arrived later.
  EXPECT_EQ(replies_->On("qx318/bus/1/reply").size(), std::size(kRoundTrips));
}

struct BadInput {
  std::string what;
  std::string topic;
  std::string payload;
  int code;
  std::string named;  // in the reply's detail
};

TEST_F(GatewayCommands, BadInputIsRefusedWithItsFaultAndNothingGoesOnTheBus) {
  // Every case expects ok false, code -2 and a detail containing its text; the last case's id
  // alone is 70000 characters, past 65536 bytes.
  const std::vector<BadInput> cases = {
      {"malformed JSON", "bus/1/cmd/hello", "{not json", -2, "not JSON"},
      {"not an object", "bus/1/cmd/hello", "[1]", -2, "JSON object"},
      {"unknown command", "bus/1/cmd/explode", "{}", -2, "unknown command explode"},
      {"missing field", "bus/1/cmd/param-get", "{}", -2, "missing field code"},
      {"missing value", "bus/1/cmd/param-set", R"({"code":"0x0205"})", -2, "missing field value"},
      {"extra field", "bus/1/cmd/hello", R"({"code":5})", -2, "unknown field code"},
      {"value the device would cut", "bus/1/cmd/param-set", R"({"code":"0x0105","value":300})", -2,
       "VALUE 300 does not fit in code 0x0105"},
      {"parameter number over 127", "bus/1/cmd/param-get", R"({"code":"0x0180"})", -2,
       "parameter number 128 does not fit in a 7-bit data byte"},
      {"group count 4", "bus/1/cmd/param-get", R"({"code":"0x0405"})", -2, "group count 4"},
      {"negative value", "bus/1/cmd/param-set", R"({"code":"0x0205","value":-1})", -2,
       "whole number"},
      {"value over 16 bits", "bus/1/cmd/param-set", R"({"code":"0x0305","value":65536})", -2,
       "whole number"},
      {"verify not a flag", "bus/1/cmd/param-set", R"({"code":"0x0205","value":1,"verify":"yes"})",
       -2, "verify must be true or false"},
      {"address not configured", "bus/9/cmd/hello", "{}", -2, "address 9 is not configured"},
      {"address no number", "bus/x1/cmd/hello", "{}", -2, "address x1 is not configured"},
      {"bus not configured", "other/1/cmd/hello", "{}", -2, "bus other is not configured"},
      {"payload over 64 KiB", "bus/1/cmd/hello", "{\"id\":\"" + std::string(70000, 'a') + "\"}", -2,
       "over the 64 KiB limit"},
  };
  // A one-hour interval (3600000) keeps periodic polls out of the way once start-up is over, so a
  // change in the simulator's request count can only come from commands.
  StartOneBus({"--commands"}, "3600000");
  // Waiting for device 2's first record lets start-up polling pass before the baseline request
  // count is taken.
  ASSERT_TRUE(replies_->WaitOn("qx318/bus/2/measurement", 1, milliseconds(10000)));
  const std::size_t requests = RequestsInTrace(SimErrors());
  int n = 0;
  for (const BadInput &c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = Ask("qx318/" + c.topic, c.payload, "bad-" + std::to_string(++n));
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    EXPECT_EQ(reply["code"], c.code) << reply.dump();
    // value() gives an empty string when detail is absent, so find fails and the reply is printed.
    EXPECT_NE(reply.value("detail", "").find(c.named), std::string::npos) << reply.dump();
  }
  // A sound command afterwards still runs, and is the only request sent.
  EXPECT_EQ(Ask("qx318/bus/1/cmd/hello", "{}", "sound")["ok"], true);
  // Only one more request reached the bus: none of the refused inputs was sent.
  EXPECT_EQ(RequestsInTrace(SimErrors()), requests + 1);
}

TEST_F(GatewayCommands, CommandsOffAnswersEveryCommandAndSendsNothing) {
  // No --commands flag is passed, so commands are off for this gateway.
  StartOneBus({}, "3600000");
  ASSERT_TRUE(replies_->WaitOn("qx318/bus/2/measurement", 1, milliseconds(10000)));
  const std::size_t requests = RequestsInTrace(SimErrors());
  Client v311(broker_->port(), {}, MQTT_PROTOCOL_V311);
  ASSERT_TRUE(v311.WaitSubscribed());
  int n = 0;
  // The list includes an unknown name: with commands off it gets the same off reason, not an
  // unknown-command fault.
  for (const std::string name : {"hello", "param-set", "lock", "image", "nonsense"}) {
    SCOPED_TRACE(name);
    // The same param-set-shaped payload is sent for every name; the off reason is checked without
    // regard to the payload.
    const Json reply = Ask("qx318/bus/1/cmd/" + name, R"({"code":"0x0205","value":1})",
                           "off-" + std::to_string(++n));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["reason"], "commands are off for this gateway");
  }
  // The id is a number here and must come back as the number 42, not as a string.
  v311.Publish("qx318/bus/1/cmd/hello", R"({"id":42})");
  ASSERT_TRUE(replies_->WaitOn("qx318/bus/1/reply", 1, milliseconds(10000)));
  const Json reply = replies_->On("qx318/bus/1/reply").front().json();
  EXPECT_EQ(reply["id"], 42);
  EXPECT_EQ(reply["reason"], "commands are off for this gateway");
  // The simulator saw no request beyond the baseline: with commands off, nothing reached the bus.
  EXPECT_EQ(RequestsInTrace(SimErrors()), requests);
}

TEST_F(GatewayCommands, CommandsBetweenContinuousPollsNeverSpoilARecord) {
  // Interval 0 runs polls back to back, so every command lands between polls.
  StartOneBus({"--commands"}, "0");
  const char *names[] = {"hello", "param-get", "angle-get", "measure"};
  const char *payloads[] = {"{}", R"({"code":"0x0205"})", "{}", "{}"};
  constexpr int kCommands = 40;
  for (int i = 0; i < kCommands; ++i) {
    // i % 2 alternates addresses 1 and 2 and i % 4 cycles the four commands: i = 5 sends param-get
    // to bus/2. The index is the correlation data, so a repeated reply can be spotted.
    replies_->Publish("qx318/bus/" + std::to_string(1 + i % 2) + "/cmd/" + names[i % 4],
                      payloads[i % 4], "answers/mixed", std::to_string(i));
    // 25 ms spacing spreads the 40 commands over about a second of continuous polling instead of
    // sending them in one burst.
    std::this_thread::sleep_for(milliseconds(25));
  }
  ASSERT_TRUE(replies_->WaitOn("answers/mixed", kCommands, milliseconds(20000)));
  EXPECT_EQ(StopGateway().exit_code, 0);
  std::set<std::string> answered;
  for (const Message &m : replies_->On("answers/mixed")) {
    EXPECT_EQ(m.json()["ok"], true) << m.payload;
    // insert() returns false in second when the correlation is already in the set, which means one
    // command was answered twice.
    EXPECT_TRUE(answered.insert(m.correlation).second) << "twice: " << m.correlation;
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCommands));
  const std::string trace = SimErrors();
  for (const int address : {1, 2}) {
    SCOPED_TRACE(address);
    const std::vector<Json> records =
        Records(*replies_, "qx318/bus/" + std::to_string(address) + "/measurement");
    EXPECT_GT(records.size(), 50u);
    // Each device's published records must match the measurements the simulator's trace shows it
    // sent to that address.
    ExpectRecordsAsSent(records, MeasurementsInTrace(trace, address), address);
  }
}

}  // namespace
}  // namespace qx318::testing
