/*
 * Connects the gateway to the MQTT broker with the mosquitto client and two threads of its own.
 * The network thread connects and runs the client loop, reconnecting with a doubling back-off. The
 * sending thread takes messages from the outbox only while connected and while fewer than kWindow
 * publishes await acknowledgement. Client callbacks run on the network thread: they switch
 * connected_, release the acknowledged message ids and pass incoming commands to on_command_.
 * mutex_ guards the in-flight sets, the back-off delay and the last report. Stop enqueues the
 * retained "offline" status, drains the outbox, then ends the sending thread before disconnecting
 * and joining the network thread.
 */
#include "mqtt/publisher.h"

#include <fmt/format.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "mqtt/topics.h"

namespace qx318::mqtt {
namespace {

constexpr std::chrono::seconds kLongestBackOff{30};
constexpr int kLoopTimeoutMs = 100;
constexpr std::chrono::seconds kDisconnectLimit{2};
constexpr int kQos = 1;
constexpr const char *kSystemCertificates = "/etc/ssl/certs";

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// A function-local static is initialised once even when called from several threads, and the
// library cleanup runs at program exit.
void InitLibraryOnce() { static const LibraryInit init; }

// A property list freed with the client's own function.
struct PropertiesFree {
  void operator()(mosquitto_property *p) const { mosquitto_property_free_all(&p); }
};
using Properties = std::unique_ptr<mosquitto_property, PropertiesFree>;

std::string ReadString(const mosquitto_property *properties, int identifier) {
  char *value = nullptr;
  // A null result means the property is absent, which gives an empty string; a value that is found
  // is allocated by the client and freed here.
  if (mosquitto_property_read_string(properties, identifier, &value, false) == nullptr) return {};
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

std::string ReadBinary(const mosquitto_property *properties, int identifier) {
  void *value = nullptr;
  uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, identifier, &value, &length, false) == nullptr) {
    return {};
  }
  // The length is taken from the property, so bytes holding zeros are kept whole.
  std::string bytes(static_cast<const char *>(value), length);
  std::free(value);
  return bytes;
}

}  // namespace

Publisher::Publisher(const GatewayConfig &config, std::function<void(IncomingCommand)> on_command)
    : config_(config),
      client_id_(EffectiveClientId(config.broker)),
      status_topic_(Topics(config.prefix).GatewayStatus(client_id_)),
      on_command_(std::move(on_command)),
      outbox_(config.queue_limit) {}

Publisher::~Publisher() {
  Stop();
  if (client_ != nullptr) mosquitto_destroy(client_);
}

bool Publisher::Start(std::string *error) {
  InitLibraryOnce();
  // A clean start: the gateway takes no command queued while it was away,
  // and its own unacknowledged messages are the client library's to resend.
  client_ = mosquitto_new(client_id_.c_str(), true, this);
  if (client_ == nullptr) {
    *error = "cannot create the MQTT client";
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // The client is driven from this class's own threads, so the library must lock its internal
  // state.
  mosquitto_threaded_set(client_, true);
  // The client's in-flight limit matches the window that RunSending checks.
  mosquitto_max_inflight_messages_set(client_, kWindow);
  mosquitto_connect_v5_callback_set(client_, OnConnect);
  mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
  mosquitto_publish_v5_callback_set(client_, OnPublish);
  mosquitto_message_v5_callback_set(client_, OnMessage);
  mosquitto_log_callback_set(client_, OnLog);
  if (!SetUpTls(error) || !SetUpCredentials(error)) return false;
  const std::string offline = "offline";
  // The broker publishes this retained "offline" message on the status topic if the connection
  // drops without a DISCONNECT.
  if (const int rc =
          mosquitto_will_set_v5(client_, status_topic_.c_str(), static_cast<int>(offline.size()),
                                offline.data(), kQos, true, nullptr);
      rc != MOSQ_ERR_SUCCESS) {
    *error = fmt::format("cannot set the last will: {}", mosquitto_strerror(rc));
    return false;
  }
  network_ = std::thread([this] { RunNetwork(); });
  sending_ = std::thread([this] { RunSending(); });
  return true;
}

bool Publisher::SetUpTls(std::string *error) {
  const BrokerConfig &b = config_.broker;
  if (!b.tls) return true;
  const char *ca_file = b.ca_file.empty() ? nullptr : b.ca_file.c_str();
  // A configured CA file is used alone; without one the system certificate directory is used.
  const char *ca_path = b.ca_file.empty() ? kSystemCertificates : nullptr;
  const int rc = mosquitto_tls_set(client_, ca_file, ca_path,
                                   b.cert_file.empty() ? nullptr : b.cert_file.c_str(),
                                   b.key_file.empty() ? nullptr : b.key_file.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = fmt::format("TLS: cannot use ca_file {}, cert_file {}, key_file {}: {}",
                         b.ca_file.empty() ? kSystemCertificates : b.ca_file, b.cert_file,
                         b.key_file, mosquitto_strerror(rc));
    return false;
  }
  // The broker's certificate is checked against the CA and the host name.
  mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
  mosquitto_tls_insecure_set(client_, false);
  return true;
}

bool Publisher::SetUpCredentials(std::string *error) {
  const BrokerConfig &b = config_.broker;
  if (b.username.empty()) return true;
  std::string password;
  if (!b.password_file.empty()) {
    std::ifstream file(b.password_file);
    if (!file) {
      *error = fmt::format("cannot read the password file {}", b.password_file);
      return false;
    }
    // Only the first line of the file is used, and a trailing CR from a CRLF file is removed.
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  const int rc = mosquitto_username_pw_set(client_, b.username.c_str(),
                                           b.password_file.empty() ? nullptr : password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = fmt::format("cannot set the username: {}", mosquitto_strerror(rc));
    return false;
  }
  return true;
}

void Publisher::Report(const std::string &what) {
  std::lock_guard lock(mutex_);
  // Identical consecutive reports are printed once, so a broker that stays away does not fill
  // stderr with the same line on each retry.
  if (what == last_report_) return;
  last_report_ = what;
  std::fprintf(stderr, "qx318-mqtt: broker %s:%d: %s\n", config_.broker.host.c_str(),
               config_.broker.port, what.c_str());
}

bool Publisher::BackOff() {
  std::unique_lock lock(mutex_);
  const std::chrono::seconds delay = delay_;
  // Successive waits are 1, 2, 4, 8, 16, 30, 30 seconds once OnConnect has reset delay_ to 1
  // second.
  delay_ = std::min(delay_ * 2, kLongestBackOff);
  // A false result means Stop woke the wait, and the caller then leaves its loop.
  return !wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Publisher::RunNetwork() {
  bool first = true;
  while (!stopping_) {
    // The first attempt connects with the configured host, port and keepalive; later ones reuse
    // those settings through reconnect.
    const int rc = first ? mosquitto_connect_bind_async(client_, config_.broker.host.c_str(),
                                                        config_.broker.port,
                                                        config_.broker.keepalive_s, nullptr)
                         : mosquitto_reconnect_async(client_);
    first = false;
    if (rc != MOSQ_ERR_SUCCESS) {
      Report(fmt::format("cannot connect: {}", mosquitto_strerror(rc)));
      if (!BackOff()) break;
      continue;
    }
    int loop = MOSQ_ERR_SUCCESS;
    std::chrono::steady_clock::time_point stop_by{};
    while (loop == MOSQ_ERR_SUCCESS) {
      if (stopping_) {
        // After Stop() the loop runs on until the DISCONNECT left.
        if (stop_by == std::chrono::steady_clock::time_point{}) {
          // The first pass after Stop sets a deadline of kDisconnectLimit; the loop keeps running
          // until it fails or the deadline passes, so the DISCONNECT can be sent.
          stop_by = std::chrono::steady_clock::now() + kDisconnectLimit;
        } else if (std::chrono::steady_clock::now() > stop_by) {
          break;
        }
      }
      loop = mosquitto_loop(client_, kLoopTimeoutMs, 1);
    }
    connected_ = false;
    // The sending thread is woken so it sees that it must wait for a new connection.
    outbox_.Poke();
    if (stopping_) break;
    Report(fmt::format("connection lost: {}", mosquitto_strerror(loop)));
    if (!BackOff()) break;
  }
}

bool Publisher::Send(const Outgoing &message, int *mid) {
  Properties properties;
  if (!message.correlation.empty()) {
    mosquitto_property *list = nullptr;
    // The correlation data is attached as a binary property so the requester can match the reply.
    mosquitto_property_add_binary(&list, MQTT_PROP_CORRELATION_DATA, message.correlation.data(),
                                  static_cast<uint16_t>(message.correlation.size()));
    properties.reset(list);
  }
  const int rc = mosquitto_publish_v5(
      client_, mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
      message.payload.data(), kQos, message.retain, properties.get());
  if (rc == MOSQ_ERR_SUCCESS) return true;
  // Any other error consumes the message and counts it as dropped.
  if (rc != MOSQ_ERR_NO_CONN) {
    // A message the client refuses (too large for the broker) would block
    // every one after it.
    std::fprintf(stderr, "qx318-mqtt: %s: not published: %s\n", message.topic.c_str(),
                 mosquitto_strerror(rc));
    if (message.dropped) ++*message.dropped;
    return true;
  }
  // With no connection the message is kept, and RunSending puts it back at the front so its order
  // is preserved.
  return false;
}

void Publisher::RunSending() {
  Outgoing message;
  const auto ready = [this] {
    std::lock_guard lock(mutex_);
    // The ready condition is evaluated under the outbox lock, so this mutex is always taken in
    // that order.
    return connected_ && static_cast<int>(in_flight_.size()) < kWindow;
  };
  while (outbox_.PopWhen(ready, &message)) {
    int mid = 0;
    if (!Send(message, &mid)) {
      outbox_.PushFront(std::move(message));
      continue;
    }
    std::lock_guard lock(mutex_);
    // The acknowledgement can arrive before this line runs; early_acks_ holds such ids so a mid
    // that is already acknowledged is never added to in_flight_.
    if (mid != 0 && early_acks_.erase(mid) == 0) in_flight_.insert(mid);
  }
}

bool Publisher::Drain(std::chrono::milliseconds limit) {
  // Drain succeeds only when the outbox is empty and every sent message has been acknowledged.
  return outbox_.WaitEmpty(
      [this] {
        std::lock_guard lock(mutex_);
        return in_flight_.empty();
      },
      limit);
}

void Publisher::Stop() {
  // Stop does nothing before Start has launched the network thread, and a second call finds it
  // joined.
  if (client_ == nullptr || !network_.joinable()) return;
  const std::string offline = "offline";
  outbox_.Push(Outgoing{status_topic_, offline, true, {}, nullptr});
  (void)Drain(std::chrono::seconds(5));
  // The outbox is stopped before stopping_ is set, so the sending thread ends while the network
  // loop is still running.
  outbox_.Stop();
  if (sending_.joinable()) sending_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The disconnect is sent only while connected; the network loop then runs until it ends or
  // kDisconnectLimit passes.
  if (connected_) mosquitto_disconnect_v5(client_, 0, nullptr);
  network_.join();
}

void Publisher::OnConnect(mosquitto *client, void *self_pointer, int rc, int,
                          const mosquitto_property *) {
  auto *self = static_cast<Publisher *>(self_pointer);
  if (rc != 0) {
    self->Report(fmt::format("refused: {}", mosquitto_reason_string(rc)));
    return;
  }
  {
    std::lock_guard lock(self->mutex_);
    // A successful connection resets the back-off, so the next loss waits 1 second again.
    self->delay_ = std::chrono::seconds(1);
  }
  // Through the outbox, like every message, so that its acknowledgement
  // finds it; first, so that consumers know the gateway is back.
  self->outbox_.PushFront(Outgoing{self->status_topic_, "online", true, {}, nullptr});
  const std::string filter = Topics(self->config_.prefix).CommandFilter();
  // The subscription is renewed on each connection because the session is clean.
  mosquitto_subscribe_v5(client, nullptr, filter.c_str(), kQos, 0, nullptr);
  self->Report("connected");
  self->connected_ = true;
  self->outbox_.Poke();
}

void Publisher::OnDisconnect(mosquitto *, void *self_pointer, int, const mosquitto_property *) {
  auto *self = static_cast<Publisher *>(self_pointer);
  self->connected_ = false;
  self->outbox_.Poke();
}

void Publisher::OnPublish(mosquitto *, void *self_pointer, int mid, int reason,
                          const mosquitto_property *) {
  auto *self = static_cast<Publisher *>(self_pointer);
  // MQTT 5 reason codes from 0x80 up are failures; the id is still released below, so the window
  // does not shrink.
  if (reason >= MQTT_RC_UNSPECIFIED) {
    std::fprintf(stderr, "qx318-mqtt: the broker refused message %d: %s\n", mid,
                 mosquitto_reason_string(reason));
  }
  {
    std::lock_guard lock(self->mutex_);
    // An id not yet recorded by RunSending is kept in early_acks_ for RunSending to find.
    if (self->in_flight_.erase(mid) == 0) self->early_acks_.insert(mid);
  }
  self->outbox_.Poke();
}

void Publisher::OnMessage(mosquitto *, void *self_pointer, const mosquitto_message *message,
                          const mosquitto_property *properties) {
  auto *self = static_cast<Publisher *>(self_pointer);
  IncomingCommand command;
  command.topic = message->topic != nullptr ? message->topic : "";
  // A message with no payload gives an empty payload string.
  if (message->payload != nullptr && message->payloadlen > 0) {
    command.payload.assign(static_cast<const char *>(message->payload),
                           static_cast<std::size_t>(message->payloadlen));
  }
  command.response_topic = ReadString(properties, MQTT_PROP_RESPONSE_TOPIC);
  command.correlation = ReadBinary(properties, MQTT_PROP_CORRELATION_DATA);
  self->on_command_(std::move(command));
}

void Publisher::OnLog(mosquitto *, void *, int level, const char *text) {
  // The client's own errors say what a bare code cannot: which certificate
  // check failed.
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
    std::fprintf(stderr, "qx318-mqtt: MQTT client: %s\n", text);
  }
}

}  // namespace qx318::mqtt
