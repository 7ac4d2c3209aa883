// The gateway's topics: one table (docs/mqtt.md shows it, and a test holds
// the page to it), the builders every publisher uses, and the reading of a
// command's topic.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qx318::mqtt {

struct TopicRow {
  const char *pattern;    // "PREFIX/BUS/ADDRESS/hello"
  const char *direction;  // "published" or "subscribed"
  const char *retained;   // "yes", "no"
  const char *qos;        // "1"
  const char *what;
};

// Every topic the gateway publishes or subscribes to.
const std::vector<TopicRow> &TopicTable();

// Why name cannot be one topic level (empty, '/', '+', '#', a NUL byte), or
// empty when it can.
std::string TopicLevelProblem(const std::string &name);
// The prefix may span levels ("plant/qx318") but has no wildcards and no
// empty level.
std::string TopicPrefixProblem(const std::string &prefix);

class Topics {
 public:
  explicit Topics(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string Device(const std::string &bus, int address, const char *leaf) const;
  std::string Hello(const std::string &bus, int address) const;
  std::string Measurement(const std::string &bus, int address) const;
  std::string Image(const std::string &bus, int address) const;
  std::string ImageInfo(const std::string &bus, int address) const;
  std::string Status(const std::string &bus, int address) const;
  std::string Reply(const std::string &bus, int address) const;
  std::string GatewayStatus(const std::string &client_id) const;
  // What the gateway subscribes to: every command under its prefix.
  std::string CommandFilter() const;

  // A command's topic taken apart: PREFIX/BUS/ADDRESS/cmd/NAME. The address
  // stays text: "7x" is a fault the reply names.
  struct CommandTopic {
    std::string bus;
    std::string address;
    std::string name;
  };
  std::optional<CommandTopic> ParseCommand(const std::string &topic) const;

 private:
  std::string prefix_;
};

}  // namespace qx318::mqtt
