// The gateway's one connection to the broker, through libmosquitto: a
// network thread that connects, reconnects with back-off (1 s doubling to
// 30 s) and runs the client's loop; a sending thread that hands the outbox
// over in order while connected, at most kWindow records unacknowledged;
// and the commands that arrive, passed on as they are.
//
// libmosquitto keeps every QoS 1 message it was handed until the broker
// acknowledges it, and sends the unacknowledged ones again after a
// reconnect, before anything the outbox still holds: so the order holds
// across a broker that went away.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mqtt/config.h"
#include "mqtt/outbox.h"

namespace qx318::mqtt {

struct IncomingCommand {
  std::string topic;
  std::string payload;
  std::string response_topic;  // MQTT 5, empty when the request had none
  std::string correlation;     // MQTT 5 correlation data, binary
};

class Publisher {
 public:
  // Messages handed to the client and not yet acknowledged, at most.
  static constexpr int kWindow = 20;

  // on_command runs on the network thread: it must not block.
  Publisher(const GatewayConfig &config, std::function<void(IncomingCommand)> on_command);
  ~Publisher();
  Publisher(const Publisher &) = delete;
  Publisher &operator=(const Publisher &) = delete;

  // Sets the client up (TLS, credentials, the last will) and starts the
  // threads; false with *error when the configuration cannot work (a CA file
  // that cannot be read, a password file missing).
  bool Start(std::string *error);
  void Publish(Outgoing message) { outbox_.Push(std::move(message)); }
  // Waits until everything queued was acknowledged, at most limit; false
  // when something is left (the broker away).
  bool Drain(std::chrono::milliseconds limit);
  // Publishes offline on the gateway's status, disconnects (the broker
  // drops the last will) and ends the threads.
  void Stop();

  bool connected() const { return connected_; }
  uint64_t dropped_total() const { return outbox_.dropped_total(); }

 private:
  static void OnConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
  static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
  static void OnPublish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                        const mosquitto_property *properties);
  static void OnLog(mosquitto *, void *self, int level, const char *text);

  bool SetUpTls(std::string *error);
  bool SetUpCredentials(std::string *error);
  void RunNetwork();
  void RunSending();
  bool Send(const Outgoing &message, int *mid);
  // Waits for the back-off; false when stopping.
  bool BackOff();
  void Report(const std::string &what);

  GatewayConfig config_;
  std::string client_id_;
  std::string status_topic_;
  std::function<void(IncomingCommand)> on_command_;
  mosquitto *client_ = nullptr;
  Outbox outbox_;

  std::mutex mutex_;  // guards in_flight_, early_acks_ and the waits below
  std::condition_variable wake_;
  std::set<int> in_flight_;
  std::set<int> early_acks_;  // acknowledged before Send() noted them
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  std::chrono::seconds delay_{1};
  std::string last_report_;
  std::thread network_;
  std::thread sending_;
};

}  // namespace qx318::mqtt
