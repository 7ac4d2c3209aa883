/*
 * Reads the gateway's YAML file into a GatewayConfig, collecting every fault instead of stopping
 * at the first. A Reader holds the file name and the list of errors. ReadTop walks the top-level
 * keys and hands the broker, each bus and each device to ReadBroker, ReadBus, ReadPortOptions and
 * ReadDevice. These fill the config over its defaults and add each fault as "FILE:LINE: KEY:
 * what". LoadConfigFile turns an unreadable or unparsable file into one error, ApplyBrokerUrl
 * splits the broker URL, and ConfigProblems rechecks names, prefix and ports for a configuration
 * from any source.
 */
#include "mqtt/config.h"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "mqtt/topics.h"

namespace qx318::mqtt {
namespace {

// Default broker ports, picked by scheme when the URL names no port.
constexpr int kMqttPort = 1883;
constexpr int kMqttsPort = 8883;
// Device addresses are accepted from 0 to 31.
constexpr int kLargestAddress = 31;
// Upper bound of the keepalive; ReadBroker accepts 5 to 65535 seconds.
constexpr int kLongestKeepalive = 65535;

// Collects the faults of one file, each with its line and key path.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  void Fault(const YAML::Node &where, const std::string &key, const std::string &what) {
    const int line = where.IsDefined() ? where.Mark().line + 1 : 0;
    errors_.push_back(fmt::format("{}:{}: {}: {}", file_, line, key, what));
  }
  // For faults on a key itself, reported at the line of the key's text rather than of its value.
  void FaultAt(const YAML::Mark &mark, const std::string &key, const std::string &what) {
    errors_.push_back(fmt::format("{}:{}: {}: {}", file_, mark.line + 1, key, what));
  }

  // Every key of map not in known is a fault: a misspelt key would
  // otherwise silently keep its default.
  void OnlyKnownKeys(const YAML::Node &map, const std::string &path,
                     std::initializer_list<const char *> known) {
    // Every unknown key is reported, each at its own line, not only the first.
    for (const auto &entry : map) {
      const std::string key = entry.first.Scalar();
      bool found = false;
      for (const char *name : known) found = found || key == name;
      if (!found) FaultAt(entry.first.Mark(), Join(path, key), "unknown key");
    }
  }

  bool IsMap(const YAML::Node &node, const std::string &key) {
    if (node.IsMap()) return true;
    Fault(node, key, "must be a mapping of keys");
    return false;
  }

  // An absent key leaves *out at its default. A key that is present but empty or not a scalar is a
  // fault, and *out is left as it was.
  void String(const YAML::Node &map, const std::string &path, const char *key, std::string *out) {
    const YAML::Node node = map[key];
    if (!node) return;
    if (!node.IsScalar() || node.Scalar().empty()) {
      Fault(node, Join(path, key), "must be a non-empty text");
      return;
    }
    *out = node.Scalar();
  }

  void Bool(const YAML::Node &map, const std::string &path, const char *key, bool *out) {
    const YAML::Node node = map[key];
    if (!node) return;
    // Only these six spellings count, so "True" or "1" is a fault and *out keeps its value.
    const std::string text = node.IsScalar() ? node.Scalar() : "";
    if (text == "true" || text == "yes" || text == "on") {
      *out = true;
    } else if (text == "false" || text == "no" || text == "off") {
      *out = false;
    } else {
      Fault(node, Join(path, key), "must be true or false");
    }
  }

  // An integer in [low, high]; nullopt (with a fault) otherwise.
  std::optional<uint64_t> Integer(const YAML::Node &node, const std::string &key, uint64_t low,
                                  uint64_t high) {
    // A map or list node gives empty text and fails. from_chars refuses a sign or leading space,
    // and the end check refuses trailing text such as "10s". A keepalive of 70000 fails the upper
    // bound.
    const std::string text = node.IsScalar() ? node.Scalar() : "";
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
      Fault(node, key, fmt::format("must be a whole number from {} to {}", low, high));
      return std::nullopt;
    }
    return value;
  }

  // Builds paths such as "buses[0].devices[1].address"; the top level uses an empty path.
  static std::string Join(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
  }

  std::vector<std::string> &errors() { return errors_; }

 private:
  std::string file_;
  std::vector<std::string> errors_;
};

void ReadBroker(Reader &r, const YAML::Node &node, BrokerConfig &broker) {
  if (!r.IsMap(node, "broker")) return;
  r.OnlyKnownKeys(node, "broker",
                  {"url", "client_id", "keepalive", "ca_file", "cert_file", "key_file", "username",
                   "password_file"});
  r.String(node, "broker", "url", &broker.url);
  // Runs even when url is absent, so the default URL is split too. The fault points at the url
  // node if it is given, otherwise at the broker map.
  if (const std::string problem = ApplyBrokerUrl(broker); !problem.empty()) {
    r.Fault(node["url"] ? node["url"] : node, "broker.url", problem);
  }
  r.String(node, "broker", "client_id", &broker.client_id);
  if (node["keepalive"]) {
    if (auto v = r.Integer(node["keepalive"], "broker.keepalive", 5, kLongestKeepalive)) {
      broker.keepalive_s = static_cast<int>(*v);
    }
  }
  r.String(node, "broker", "ca_file", &broker.ca_file);
  r.String(node, "broker", "cert_file", &broker.cert_file);
  r.String(node, "broker", "key_file", &broker.key_file);
  r.String(node, "broker", "username", &broker.username);
  r.String(node, "broker", "password_file", &broker.password_file);
  // The two files are needed together; one without the other is reported at the broker map.
  if (broker.cert_file.empty() != broker.key_file.empty()) {
    r.Fault(node, "broker.cert_file", "cert_file and key_file come together");
  }
  // username was read above, so this check sees its final value.
  if (!broker.password_file.empty() && broker.username.empty()) {
    r.Fault(node["password_file"], "broker.password_file", "a password needs a username");
  }
}

void ReadDevice(Reader &r, const YAML::Node &node, const std::string &path, DeviceConfig &device,
                std::set<int> &addresses) {
  // addresses belongs to one bus, so the same address on two buses is allowed.
  if (!r.IsMap(node, path)) return;
  r.OnlyKnownKeys(node, path, {"address", "measure_every", "image_every"});
  if (!node["address"]) {
    r.Fault(node, path + ".address", "missing");
  } else if (auto v = r.Integer(node["address"], path + ".address", 0, kLargestAddress)) {
    device.address = static_cast<int>(*v);
    // insert fails on the second use of an address. The device still keeps that address, but the
    // fault makes the load fail.
    if (!addresses.insert(device.address).second) {
      r.Fault(node["address"], path + ".address",
              fmt::format("address {} is given twice on this bus", device.address));
    }
  }
  if (const YAML::Node every = node["measure_every"]) {
    // "continuous" is stored as 0, a value that Integer's lower bound of 1 keeps from being
    // written as a number.
    if (every.IsScalar() && every.Scalar() == "continuous") {
      device.measure_every_ms = 0;
    } else if (auto v = r.Integer(every, path + ".measure_every", 1, UINT32_MAX)) {
      device.measure_every_ms = static_cast<uint32_t>(*v);
    }
  }
  if (const YAML::Node every = node["image_every"]) {
    // "on-request" clears the interval, so the device has no image interval.
    if (every.IsScalar() && every.Scalar() == "on-request") {
      device.image_every_s.reset();
    } else if (auto v = r.Integer(every, path + ".image_every", 1, UINT32_MAX)) {
      device.image_every_s = static_cast<uint32_t>(*v);
    }
  }
}

// Gives the value only when the key is present and in [0, highest]. Absence and a fault both give
// nullopt; only the fault is recorded in r.
std::optional<uint32_t> ReadCount(Reader &r, const YAML::Node &node, const std::string &path,
                                  const char *key, uint32_t highest) {
  if (!node[key]) return std::nullopt;
  const auto value = r.Integer(node[key], path + "." + key, 0, highest);
  return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
}

// The adapter's options of one bus; the delays need the driver's mode, as
// the library would refuse them at every open otherwise.
void ReadPortOptions(Reader &r, const YAML::Node &node, const std::string &path,
                     qx318::PortOptions &options) {
  r.Bool(node, path, "echo", &options.echo);
  if (const YAML::Node rs485 = node["rs485"]) {
    // A non-scalar gives empty text, which Rs485FromText refuses.
    const auto mode = Rs485FromText(rs485.IsScalar() ? rs485.Scalar() : "");
    if (mode) {
      options.rs485 = *mode;
    } else {
      r.Fault(rs485, path + ".rs485", "must be kernel or software");
    }
  }
  // rs485 was read first, so each non-zero delay can be checked against the mode chosen. A delay
  // is stored even when it is faulted, and the fault fails the load.
  for (const auto &[key, field] : {std::pair{"rts_delay_before_us", &options.rts_delay_before_us},
                                   std::pair{"rts_delay_after_us", &options.rts_delay_after_us}}) {
    const auto delay = ReadCount(r, node, path, key, kLongestRtsDelayUs);
    if (!delay) continue;
    *field = *delay;
    if (*delay != 0 && options.rs485 != qx318::PortOptions::Rs485::kKernel) {
      r.Fault(node[key], path + "." + key, "needs rs485: kernel (the driver keeps the delays)");
    }
  }
  if (const auto settle = ReadCount(r, node, path, "settle_ms", kLongestSettleMs)) {
    options.settle_ms = *settle;
  }
}

void ReadBus(Reader &r, const YAML::Node &node, const std::string &path, BusConfig &bus,
             std::set<std::string> &names) {
  // A bus that is not a map reads nothing, yet ReadTop still appends it with its defaults; the
  // fault fails the load.
  if (!r.IsMap(node, path)) return;
  r.OnlyKnownKeys(node, path,
                  {"name", "port", "baud", "echo", "rs485", "rts_delay_before_us",
                   "rts_delay_after_us", "settle_ms", "devices"});
  // String returns silently when the key is absent, so a missing name is faulted here.
  if (!node["name"]) r.Fault(node, path + ".name", "missing");
  r.String(node, path, "name", &bus.name);
  if (node["name"]) {
    // The duplicate test runs only for a name that is a valid topic level, so one bad name gets
    // one fault.
    if (const std::string problem = TopicLevelProblem(bus.name); !problem.empty()) {
      r.Fault(node["name"], path + ".name", problem);
    } else if (!names.insert(bus.name).second) {
      r.Fault(node["name"], path + ".name", fmt::format("bus {} is given twice", bus.name));
    }
  }
  if (!node["port"]) r.Fault(node, path + ".port", "missing");
  r.String(node, path, "port", &bus.port);
  if (node["baud"]) {
    if (auto v = r.Integer(node["baud"], path + ".baud", 1, UINT32_MAX)) {
      bus.baud = static_cast<uint32_t>(*v);
    }
  }
  ReadPortOptions(r, node, path, bus.options);
  const YAML::Node devices = node["devices"];
  // An absent list, a non-list or an empty list is one fault, at devices if present, else at the
  // bus.
  if (!devices || !devices.IsSequence() || devices.size() == 0) {
    r.Fault(devices ? devices : node, path + ".devices", "must list at least one device");
    return;
  }
  std::set<int> addresses;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    DeviceConfig device;
    ReadDevice(r, devices[i], fmt::format("{}.devices[{}]", path, i), device, addresses);
    // Devices are appended even with faults, and whether the load succeeds rests on the error list
    // alone.
    bus.devices.push_back(device);
  }
}

void ReadTop(Reader &r, const YAML::Node &root, GatewayConfig &config) {
  // An empty path leaves top-level keys without a prefix in messages.
  r.OnlyKnownKeys(root, "", {"broker", "prefix", "commands", "queue", "buses"});
  // Without a broker key the broker keeps every default, including its URL and host.
  if (root["broker"]) ReadBroker(r, root["broker"], config.broker);
  r.String(root, "", "prefix", &config.prefix);
  if (root["prefix"]) {
    if (const std::string problem = TopicPrefixProblem(config.prefix); !problem.empty()) {
      r.Fault(root["prefix"], "prefix", problem);
    }
  }
  r.Bool(root, "", "commands", &config.commands);
  if (root["queue"]) {
    // The queue limit is accepted from 1 to 100000000 records.
    if (auto v = r.Integer(root["queue"], "queue", 1, 100000000)) config.queue_limit = *v;
  }
  const YAML::Node buses = root["buses"];
  if (!buses || !buses.IsSequence() || buses.size() == 0) {
    r.Fault(buses ? buses : root, "buses", "must list at least one bus");
    return;
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < buses.size(); ++i) {
    BusConfig bus;
    bus.devices.clear();
    ReadBus(r, buses[i], fmt::format("buses[{}]", i), bus, names);
    config.buses.push_back(std::move(bus));
  }
}

}  // namespace

// Matches the lowercase words exactly; any other text is refused.
std::optional<qx318::PortOptions::Rs485> Rs485FromText(const std::string &text) {
  if (text == "kernel") return qx318::PortOptions::Rs485::kKernel;
  if (text == "software") return qx318::PortOptions::Rs485::kSoftware;
  return std::nullopt;
}

std::string ApplyBrokerUrl(BrokerConfig &broker) {
  const std::string &url = broker.url;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    broker.tls = false;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    broker.tls = true;
    rest = url.substr(8);
  } else {
    return fmt::format("{} is no mqtt://HOST[:PORT] or mqtts://HOST[:PORT]", url);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  int port = broker.tls ? kMqttsPort : kMqttPort;
  std::string host = rest;
  // [::1]:1883, host:1883, or a host alone.
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    const std::string digits = rest.substr(colon + 1);
    // "host:" gives empty digits and "host:0" or "host:70000" fall outside 1-65535; each is
    // refused.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
        port > 65535) {
      return fmt::format("the port of {} is not 1-65535", url);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find('/') != std::string::npos) {
    return fmt::format("{} names no host", url);
  }
  broker.host = host;
  broker.port = port;
  return {};
}

// A file that cannot be read or parsed ends the load with one error. Otherwise every fault ReadTop
// finds is returned.
LoadedConfig LoadConfigFile(const std::string &path) {
  LoadedConfig loaded;
  Reader reader(path);
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::BadFile &) {
    loaded.errors.push_back(fmt::format("{}: cannot be read", path));
    return loaded;
  } catch (const YAML::ParserException &e) {
    loaded.errors.push_back(fmt::format("{}:{}: {}", path, e.mark.line + 1, e.msg));
    return loaded;
  }
  if (!root.IsMap()) {
    loaded.errors.push_back(fmt::format("{}:1: the file must be a mapping of keys", path));
    return loaded;
  }
  try {
    ReadTop(reader, root, loaded.config);
  } catch (const YAML::Exception &e) {
    reader.errors().push_back(fmt::format("{}:{}: {}", path, e.mark.line + 1, e.msg));
  }
  // The config is returned even with errors; ok() tells the caller whether to use it.
  loaded.errors = std::move(reader.errors());
  return loaded;
}

// The messages name the command-line options, since this also checks configurations built from
// them.
std::vector<std::string> ConfigProblems(const GatewayConfig &config) {
  std::vector<std::string> problems;
  if (const std::string p = TopicPrefixProblem(config.prefix); !p.empty()) {
    problems.push_back("--prefix: " + p);
  }
  for (const BusConfig &bus : config.buses) {
    if (const std::string p = TopicLevelProblem(bus.name); !p.empty()) {
      problems.push_back("--name: " + p);
    }
    if (bus.port.empty()) problems.push_back("--port: missing (or --simulate)");
  }
  return problems;
}

std::string EffectiveClientId(const BrokerConfig &broker) {
  if (!broker.client_id.empty()) return broker.client_id;
  std::array<char, 256> host{};
  // The zeroed buffer and size - 1 keep the name terminated even if it is cut short. On failure
  // the bare "qx318-mqtt" is used.
  if (gethostname(host.data(), host.size() - 1) != 0) return "qx318-mqtt";
  return std::string("qx318-mqtt-") + host.data();
}

}  // namespace qx318::mqtt
