// What the gateway's tests set up: a mosquitto broker of the test's own on
// a free loopback port (its configuration and persistence in the test's
// folder), an MQTT client that subscribes and sends commands, qx318-sim
// children as the buses, and the gateway as a child process. Everything
// started here is stopped by the fixture's end.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/wire_oracle.h"
#include "../tools/tool_fixture.h"

namespace qx318::testing {

inline const std::string kGateway = QX318_GATEWAY_PATH;
inline const std::string kBrokerProgram = "/usr/sbin/mosquitto";

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback port nobody listens on now.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

inline void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// Polls until done() or the limit; done()'s last answer.
inline bool WaitFor(const std::function<bool()> &done, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

inline std::string UserName() {
  const passwd *user = getpwuid(getuid());
  return user != nullptr ? user->pw_name : "root";
}

// A mosquitto of the test's own. extra goes into its configuration (TLS
// listeners); persistence lives in the folder, so a restart as a service
// manager does it keeps the sessions.
class Broker {
 public:
  Broker(std::string dir, std::string extra = {}) : dir_(std::move(dir)), port_(FreePort()) {
    WriteText(dir_ + "/mosquitto.conf",
              // As the test's own user: root's mosquitto would turn into
              // user mosquitto, which cannot read the test's folder.
              "user " + UserName() +
                  "\n"
                  "per_listener_settings false\nallow_anonymous true\npersistence true\n"
                  "persistence_location " +
                  dir_ +
                  "/\nmax_queued_messages 0\n"
                  "listener " +
                  std::to_string(port_) + " 127.0.0.1\n" + extra);
  }
  ~Broker() { child_.reset(); }

  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  bool Start() {
    child_ = std::make_unique<Child>(kBrokerProgram,
                                     std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"},
                                     dir_ + "/broker-" + std::to_string(++starts_) + ".log");
    return WaitFor([this] { return Listening(port_); }, milliseconds(10000));
  }
  // As a service restart: SIGTERM, which saves the persistence file.
  void Stop() {
    if (child_) child_->Stop(SIGTERM);
    child_.reset();
  }
  void Kill() {
    if (child_) child_->Stop(SIGKILL);
    child_.reset();
  }

 private:
  std::string dir_;
  int port_;
  int starts_ = 0;
  std::unique_ptr<Child> child_;
};

struct Message {
  std::string topic;
  std::string payload;
  std::string correlation;
  bool retained = false;
  Json json() const { return Json::parse(payload, nullptr, false); }
};

// A test's MQTT client through libmosquitto: subscribes on every connect,
// keeps every message it receives, publishes commands.
class Client {
 public:
  // version: MQTT_PROTOCOL_V5 or MQTT_PROTOCOL_V311. A client with
  // clean == false keeps its session in the broker while away.
  Client(int port, std::vector<std::string> filters, int version = MQTT_PROTOCOL_V5,
         const std::string &id = {}, bool clean = true)
      : filters_(std::move(filters)) {
    static const bool initialised = [] {
      mosquitto_lib_init();
      return true;
    }();
    (void)initialised;
    client_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), clean, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, version);
    mosquitto_connect_v5_callback_set(client_, OnConnect);
    mosquitto_message_v5_callback_set(client_, OnMessage);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect_async(client_, "127.0.0.1", port, 10);
    mosquitto_loop_start(client_);
  }
  ~Client() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }

  bool WaitSubscribed(milliseconds limit = milliseconds(10000)) {
    return WaitFor([this] { return subscribed_ > 0; }, limit);
  }
  int connects() const { return subscribed_; }

  void Publish(const std::string &topic, const std::string &payload,
               const std::string &response_topic = {}, const std::string &correlation = {}) {
    mosquitto_property *properties = nullptr;
    if (!response_topic.empty()) {
      mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, response_topic.c_str());
    }
    if (!correlation.empty()) {
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                    static_cast<uint16_t>(correlation.size()));
    }
    mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                         payload.data(), 1, false, properties);
    mosquitto_property_free_all(&properties);
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Message> On(const std::string &topic) const {
    std::vector<Message> out;
    for (Message &m : Messages()) {
      if (m.topic == topic) out.push_back(std::move(m));
    }
    return out;
  }
  // Waits for a count of messages on topic.
  bool WaitOn(const std::string &topic, std::size_t count, milliseconds limit) {
    return WaitFor([&] { return On(topic).size() >= count; }, limit);
  }

 private:
  static void OnConnect(mosquitto *client, void *self_pointer, int rc, int,
                        const mosquitto_property *) {
    auto *self = static_cast<Client *>(self_pointer);
    if (rc != 0) return;
    for (const std::string &filter : self->filters_) {
      mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
    }
    ++self->subscribed_;
  }
  static void OnMessage(mosquitto *, void *self_pointer, const mosquitto_message *m,
                        const mosquitto_property *properties) {
    auto *self = static_cast<Client *>(self_pointer);
    Message message;
    message.topic = m->topic;
    message.retained = m->retain;
    if (m->payloadlen > 0) {
      message.payload.assign(static_cast<const char *>(m->payload),
                             static_cast<std::size_t>(m->payloadlen));
    }
    void *value = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &value, &length,
                                       false) != nullptr) {
      message.correlation.assign(static_cast<const char *>(value), length);
      free(value);
    }
    std::lock_guard lock(self->mutex_);
    self->messages_.push_back(std::move(message));
  }

  std::vector<std::string> filters_;
  mosquitto *client_ = nullptr;
  std::atomic<int> subscribed_{0};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// The fixture: the test's folder and simulators (ToolFixture), a broker,
// and the gateway as a child.
class GatewayFixture : public ToolFixture {
 protected:
  void TearDown() override {
    gateway_.reset();
    broker_.reset();
    ToolFixture::TearDown();
  }

  Broker &StartBroker(const std::string &extra = {}) {
    broker_ = std::make_unique<Broker>(dir_, extra);
    EXPECT_TRUE(broker_->Start()) << ReadFile(dir_ + "/broker-1.log");
    return *broker_;
  }

  // A simulator serving devices at addresses on a --link in the folder,
  // with small measurements whose whole answer its trace shows.
  std::string StartBus(const std::string &link, const std::string &addresses,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--address", addresses, "--pairs",        "4",
                                          "--trace",   "--link",  dir_ + "/" + link};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    StartSim(arguments);
    return dir_ + "/" + link;
  }

  // Writes the gateway's YAML file and returns its path.
  std::string WriteConfig(const std::string &text, const std::string &name = "mqtt.yaml") {
    WriteText(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }

  void StartGateway(const std::vector<std::string> &arguments) {
    gateway_err_ = dir_ + "/gateway-" + std::to_string(++gateways_) + ".err";
    gateway_ = std::make_unique<Child>(kGateway, arguments, gateway_err_);
    ASSERT_TRUE(gateway_->started());
  }
  // SIGTERM, and the exit status.
  RunResult StopGateway() {
    RunResult r = gateway_->Stop(SIGTERM, seconds(30));
    gateway_.reset();
    return r;
  }
  std::string GatewayErrors() const { return ReadFile(gateway_err_); }

  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Child> gateway_;
  std::string gateway_err_;
  int gateways_ = 0;
};

// The measurement records of one device, parsed, in arrival order.
inline std::vector<Json> Records(const Client &client, const std::string &topic) {
  std::vector<Json> records;
  for (const Message &m : client.On(topic)) records.push_back(m.json());
  return records;
}

struct SentMeasurement {
  int lead = 0;
  std::vector<std::array<int, 2>> pairs;
};

// The measurement answers a simulator's trace shows for address, in order,
// read back through the wire model.
inline std::vector<SentMeasurement> MeasurementsInTrace(const std::string &trace, int address) {
  std::vector<SentMeasurement> sent;
  std::istringstream lines(trace);
  std::string line;
  const std::string marker = "← addr " + std::to_string(address) + "  ";
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos || line.find("GET_MEASURE →") == std::string::npos) continue;
    const std::size_t hex_at = at + marker.size();
    const std::string hex = line.substr(hex_at, line.find("  ", hex_at) - hex_at);
    test::Bytes bytes;
    std::istringstream tokens(hex);
    std::string token;
    while (tokens >> token) bytes.push_back(static_cast<uint8_t>(std::stoi(token, nullptr, 16)));
    const auto answer = test::ParseAnswer(bytes);
    EXPECT_TRUE(answer && answer->crc_ok) << line;
    if (!answer) continue;
    const test::Bytes &d = answer->data;
    SentMeasurement m;
    m.lead = d.at(0);
    const int count = static_cast<int>(test::AssembleGroups(&d.at(1), 2));
    for (int k = 0; k < count; ++k) {
      m.pairs.push_back({static_cast<int>(test::AssembleGroups(&d.at(3 + 4 * k), 2)),
                         static_cast<int>(test::AssembleGroups(&d.at(5 + 4 * k), 2))});
    }
    sent.push_back(m);
  }
  return sent;
}

// Every record of a device arrived once, in order, numbered from 1, and
// equals the answer the simulator sent.
inline void ExpectRecordsAsSent(const std::vector<Json> &records,
                                const std::vector<SentMeasurement> &sent, int address) {
  ASSERT_EQ(records.size(), sent.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json &r = records[i];
    ASSERT_EQ(r["sequence"], i + 1) << r.dump();
    EXPECT_EQ(r["address"], address);
    EXPECT_EQ(r["lead_byte"], sent[i].lead);
    EXPECT_EQ(r["pair_count"], sent[i].pairs.size());
    ASSERT_EQ(r["pairs"].size(), sent[i].pairs.size());
    for (std::size_t k = 0; k < sent[i].pairs.size(); ++k) {
      EXPECT_EQ(r["pairs"][k][0], sent[i].pairs[k][0]);
      EXPECT_EQ(r["pairs"][k][1], sent[i].pairs[k][1]);
    }
  }
}

// The requests a simulator's trace shows so far.
inline std::size_t RequestsInTrace(const std::string &trace) {
  std::size_t count = 0;
  for (std::size_t at = trace.find("→ addr"); at != std::string::npos;
       at = trace.find("→ addr", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace qx318::testing
