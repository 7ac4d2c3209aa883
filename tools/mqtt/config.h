// What the gateway runs: the broker it talks to, the topic prefix, whether
// commands are taken, and the buses with their devices. Built from the
// command line (one bus, for a first try) or read from a YAML file, where
// every fault is named by file, line and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qx318.hpp"

namespace qx318::mqtt {

struct BrokerConfig {
  std::string url = "mqtt://127.0.0.1:1883";
  // Taken from url: mqtts:// turns TLS on.
  std::string host = "127.0.0.1";
  int port = 1883;
  bool tls = false;
  std::string client_id;  // empty: qx318-mqtt-HOSTNAME
  int keepalive_s = 30;
  std::string ca_file;  // empty with TLS: the system's certificates
  std::string cert_file;
  std::string key_file;
  std::string username;
  std::string password_file;  // the password is only ever read from a file
};

struct DeviceConfig {
  int address = 1;
  uint32_t measure_every_ms = 1000;       // 0: continuous, as fast as the bus allows
  std::optional<uint32_t> image_every_s;  // none: on request only
};

struct BusConfig {
  std::string name = "bus";
  std::string port;  // any port description the library opens
  uint32_t baud = 115200;
  // The adapter's kind: whether it echoes, who switches its direction, the
  // settle time after an incomplete answer (the library's options at open).
  qx318::PortOptions options;
  std::vector<DeviceConfig> devices;
};

// The longest RTS delay and settle time a bus may set (a second and a
// minute): more is a typing error, not a bus.
inline constexpr uint32_t kLongestRtsDelayUs = 1000000;
inline constexpr uint32_t kLongestSettleMs = 60000;

// "kernel", "software" as the option's value; nullopt for any other text.
std::optional<qx318::PortOptions::Rs485> Rs485FromText(const std::string &text);

// Records held while the broker is away: 10 minutes of 100 records a second.
inline constexpr std::size_t kDefaultQueueLimit = 60000;

struct GatewayConfig {
  BrokerConfig broker;
  std::string prefix = "qx318";
  bool commands = false;
  std::size_t queue_limit = kDefaultQueueLimit;
  bool simulate = false;  // every bus served by a simulated bus in this process
  std::vector<BusConfig> buses;
};

// Splits the broker URL into host, port and TLS; empty when fine.
std::string ApplyBrokerUrl(BrokerConfig &broker);

// The whole file's faults, each "FILE:LINE: KEY: what", or the config.
struct LoadedConfig {
  GatewayConfig config;
  std::vector<std::string> errors;
  bool ok() const { return errors.empty(); }
};
LoadedConfig LoadConfigFile(const std::string &path);

// The faults a configuration has whatever its source: names that cannot be
// topic levels, a bus or address given twice, a prefix with wildcards.
std::vector<std::string> ConfigProblems(const GatewayConfig &config);

// The client id to use: the configured one or qx318-mqtt-HOSTNAME.
std::string EffectiveClientId(const BrokerConfig &broker);

}  // namespace qx318::mqtt
