/*
 * Keeps the gateway's topic table and builds every topic from one prefix: device topics are
 * PREFIX/BUS/ADDRESS/leaf, the gateway's own status sits under PREFIX/gateway, and commands arrive
 * through one wildcard filter. ParseCommand takes an incoming command topic apart and accepts
 * exactly the shape that filter matches. The two Problem checks return text describing a bad name
 * or prefix, or empty text when it is usable.
 */
#include "mqtt/topics.h"

#include <fmt/format.h>

namespace qx318::mqtt {

const std::vector<TopicRow> &TopicTable() {
  // A function-local static: built on the first call and shared read-only afterwards.
  static const std::vector<TopicRow> kTable = {
      {"PREFIX/BUS/ADDRESS/hello", "published", "yes", "1",
       "the seven hello values as JSON, at start and after every reopen of the bus"},
      {"PREFIX/BUS/ADDRESS/measurement", "published", "no", "1",
       "one record per measurement, the layout of `qx318 measure --json`; the sequence counts "
       "per device"},
      {"PREFIX/BUS/ADDRESS/image", "published", "yes", "1", "the latest image as PNG"},
      {"PREFIX/BUS/ADDRESS/image/info", "published", "yes", "1",
       "the latest image's header words, size and time as JSON"},
      {"PREFIX/BUS/ADDRESS/status", "published", "yes", "1",
       "online, the last failure's code and text, counts of exchanges, failures by reason and "
       "records dropped"},
      {"PREFIX/BUS/ADDRESS/reply", "published", "no", "1",
       "the reply to a command that came without a response topic, with its id"},
      {"PREFIX/gateway/CLIENT_ID/status", "published", "yes", "1",
       "online; offline through the broker's last will when the gateway dies"},
      {"PREFIX/BUS/ADDRESS/cmd/NAME", "subscribed", "no", "1",
       "a command with a JSON payload; one reply each"},
  };
  return kTable;
}

std::string TopicLevelProblem(const std::string &name) {
  if (name.empty()) return "is empty";
  for (const char c : name) {
    if (c == '/' || c == '+' || c == '#' || c == '\0') {
      return fmt::format("'{}' cannot be one topic level (no /, + or #)", name);
    }
  }
  return {};
}

std::string TopicPrefixProblem(const std::string &prefix) {
  if (prefix.empty()) return "is empty";
  std::size_t start = 0;
  // Walks the levels between slashes; with no further slash, substr takes the rest as the last
  // level. A leading, trailing or doubled slash gives an empty level: "plant//qx318", "plant/" and
  // "/plant" fail, while "plant/qx318" passes after checking its second level.
  while (true) {
    const std::size_t slash = prefix.find('/', start);
    const std::string level = prefix.substr(start, slash - start);
    if (level.empty()) return fmt::format("'{}' has an empty level", prefix);
    if (level.find_first_of("+#") != std::string::npos || level.find('\0') != std::string::npos) {
      return fmt::format("'{}' has a wildcard (+ or #)", prefix);
    }
    if (slash == std::string::npos) return {};
    start = slash + 1;
  }
}

std::string Topics::Device(const std::string &bus, int address, const char *leaf) const {
  return fmt::format("{}/{}/{}/{}", prefix_, bus, address, leaf);
}
std::string Topics::Hello(const std::string &bus, int address) const {
  return Device(bus, address, "hello");
}
std::string Topics::Measurement(const std::string &bus, int address) const {
  return Device(bus, address, "measurement");
}
std::string Topics::Image(const std::string &bus, int address) const {
  return Device(bus, address, "image");
}
std::string Topics::ImageInfo(const std::string &bus, int address) const {
  // This leaf spans two levels, so the info topic sits one level under the image topic.
  return Device(bus, address, "image/info");
}
std::string Topics::Status(const std::string &bus, int address) const {
  return Device(bus, address, "status");
}
std::string Topics::Reply(const std::string &bus, int address) const {
  return Device(bus, address, "reply");
}
std::string Topics::GatewayStatus(const std::string &client_id) const {
  return fmt::format("{}/gateway/{}/status", prefix_, client_id);
}
// Each + matches exactly one level, so a matching topic has the four levels after the prefix that
// ParseCommand demands.
std::string Topics::CommandFilter() const { return prefix_ + "/+/+/cmd/+"; }

std::optional<Topics::CommandTopic> Topics::ParseCommand(const std::string &topic) const {
  // The topic must be the prefix, then a slash, then something more; "plant/qx318x/..." fails on
  // the missing slash even though the prefix text matches.
  if (topic.size() <= prefix_.size() + 1 || topic.compare(0, prefix_.size(), prefix_) != 0 ||
      topic[prefix_.size()] != '/') {
    return std::nullopt;
  }
  std::vector<std::string> levels;
  std::size_t start = prefix_.size() + 1;
  while (true) {
    const std::size_t slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // With prefix "plant/qx318", "plant/qx318/line1/7/cmd/measure" splits into line1, 7, cmd and
  // measure, giving bus line1, address "7" and name measure. One level more or fewer, or a third
  // level other than cmd, gives nullopt.
  if (levels.size() != 4 || levels[2] != "cmd") return std::nullopt;
  return CommandTopic{levels[0], levels[1], levels[3]};
}

}  // namespace qx318::mqtt
