/*
 * Routes commands that arrive from the broker to the worker of the bus they name and answers the
 * ones it refuses itself. Start builds the publisher first, then one BusWorker per configured bus,
 * each holding a reference to that publisher and to the shared SequenceBook; only then does it
 * start them. Commands reach OnCommand on the publisher's thread and pass size, parse,
 * commands-enabled, stopping, bus and address checks before a worker gets them. workers_mutex_ and
 * stopping_ let Stop take the workers away while a command is being routed, and Stop ends the
 * workers before the publisher they publish through.
 */
#include "mqtt/gateway.h"

#include <fmt/format.h>
#include <mosquitto.h>

#include <charconv>

namespace qx318::mqtt {

// topics_ is built from config_.prefix, so it relies on config_ being declared before topics_ and
// already holding the moved-in configuration.
Gateway::Gateway(GatewayConfig config, SequenceBook &sequences)
    : config_(std::move(config)), sequences_(sequences), topics_(config_.prefix) {}

Gateway::~Gateway() { Stop(); }

bool Gateway::Start(std::string *error) {
  // The callback may call OnCommand on the publisher's network thread as soon as the publisher is
  // started, so every worker is created before publisher_->Start runs.
  publisher_ = std::make_unique<Publisher>(
      config_, [this](IncomingCommand command) { OnCommand(std::move(command)); });
  {
    std::lock_guard lock(workers_mutex_);
    for (const BusConfig &bus : config_.buses) {
      // Each worker keeps a reference to *publisher_, which is why the publisher is created first.
      workers_.push_back(std::make_unique<BusWorker>(bus, config_, *publisher_, sequences_));
    }
  }
  if (!publisher_->Start(error)) return false;
  for (auto &worker : workers_) {
    if (!worker->Start(error)) return false;
  }
  return true;
}

// workers_ is swapped out under the lock and stopping_ is set, so a command routed after this
// point is refused instead of reaching a worker that is ending. The workers are then stopped
// outside the lock, so OnCommand, which takes the same mutex, is not held up while they finish.
void Gateway::Stop() {
  std::vector<std::unique_ptr<BusWorker>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  // All buses at once: each ends its own exchange in progress.
  for (auto &worker : workers) worker->Stop();
  // The workers are destroyed before the publisher stops because each holds a reference to it.
  workers.clear();
  if (publisher_) publisher_->Stop();
}

void Gateway::Reply(const IncomingCommand &command, const std::string &reply_topic, Json reply) {
  // The replace handler turns invalid UTF-8 in a reply into replacement characters rather than
  // letting dump throw.
  publisher_->Publish(Outgoing{reply_topic,
                               reply.dump(-1, ' ', false, Json::error_handler_t::replace), false,
                               command.correlation, nullptr});
}

void Gateway::OnCommand(IncomingCommand command) {
  const auto topic = topics_.ParseCommand(command.topic);
  // A topic that does not parse as a command gets no reply, since there is no bus or address to
  // build a reply topic from.
  if (!topic) return;
  // MQTT 5: the requester's response topic; otherwise the device's reply
  // topic, where the id tells the replies apart.
  const bool has_response_topic =
      !command.response_topic.empty() &&
      mosquitto_pub_topic_check(command.response_topic.c_str()) == MOSQ_ERR_SUCCESS;
  // With prefix "qx318", bus "bus" and address "3", the fallback is "qx318/bus/3/reply"; a
  // response topic that fails the publish check, such as one with a wildcard, also falls back.
  const std::string reply_topic = has_response_topic ? command.response_topic
                                                     : fmt::format("{}/{}/{}/reply", config_.prefix,
                                                                   topic->bus, topic->address);
  const auto refuse = [&](int32_t code, const std::string &reason, const std::string &detail,
                          const Json &id) {
    Json reply = ReplyFailure(code, reason, detail);
    if (!id.is_null()) reply["id"] = id;
    Reply(command, reply_topic, std::move(reply));
  };
  // The size is checked before parsing, so an oversized payload is never parsed and its reply
  // carries no id.
  if (command.payload.size() > kLargestPayload) {
    refuse(kInvalidArgument, "the payload is too large",
           fmt::format("a payload of {} bytes is over the {} KiB limit", command.payload.size(),
                       kLargestPayload / 1024),
           nullptr);
    return;
  }
  // The payload is parsed before the remaining checks so that every later refusal can echo the
  // request's id.
  ParsedCommand parsed = ParseCommand(topic->name, command.payload);
  if (!config_.commands) {
    refuse(kCommandsOff, "commands are off for this gateway",
           "start it with --commands or commands: true", parsed.id);
    return;
  }
  if (!parsed.request) {
    refuse(kInvalidArgument, "bad command", parsed.problem, parsed.id);
    return;
  }
  int address = -1;
  const std::string &text = topic->address;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), address);
  // The whole text must be consumed: "3a" and "" are refused, while "3" gives address 3.
  const bool address_ok = !text.empty() && ec == std::errc() && end == text.data() + text.size();
  // The lock is held through submission, so Stop cannot swap workers_ out while the loop walks it.
  std::lock_guard lock(workers_mutex_);
  if (stopping_) {
    refuse(kStopping, "the gateway is stopping", "the command was not run", parsed.id);
    return;
  }
  for (auto &worker : workers_) {
    if (worker->name() != topic->bus) continue;
    if (!address_ok || !worker->HasAddress(address)) {
      refuse(kInvalidArgument, "address not configured",
             fmt::format("address {} is not configured on bus {}", text, topic->bus), parsed.id);
      return;
    }
    // Only the first worker whose name matches the bus gets the command; the reply topic and
    // correlation travel with it so the worker can answer.
    worker->Submit(
        PendingCommand{address, *parsed.request, parsed.id, reply_topic, command.correlation});
    return;
  }
  refuse(kInvalidArgument, "bus not configured",
         fmt::format("bus {} is not configured on this gateway", topic->bus), parsed.id);
}

}  // namespace qx318::mqtt
