// One bus, on a thread of its own, so that a bus that hangs or fails never
// slows another: the port opened (and reopened with back-off after it
// failed), each device greeted, measured and imaged at its intervals, and
// the commands for the bus run between two polls, one exchange at a time.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/stop_signal.h"
#include "mqtt/commands.h"
#include "mqtt/config.h"
#include "mqtt/publisher.h"
#include "mqtt/topics.h"

namespace qx318::sim {
class InProcessBus;
}

namespace qx318::mqtt {

// A command checked and waiting for its bus.
struct PendingCommand {
  int address = 0;
  CommandRequest request;
  Json id;                  // echoed in the reply; null: none
  std::string reply_topic;  // the response topic, or PREFIX/BUS/ADDRESS/reply
  std::string correlation;
};

// Where each device's sequence stands, kept across a reload of the
// configuration so that a sequence never repeats within a run.
class SequenceBook {
 public:
  uint64_t Get(const std::string &bus, int address) const;
  void Set(const std::string &bus, int address, uint64_t sequence);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, uint64_t> last_;
};

class BusWorker {
 public:
  BusWorker(BusConfig bus, const GatewayConfig &gateway, Publisher &publisher,
            SequenceBook &sequences);
  ~BusWorker();  // stops and joins
  BusWorker(const BusWorker &) = delete;
  BusWorker &operator=(const BusWorker &) = delete;

  // Starts the thread (and, with simulate, the simulated bus first).
  bool Start(std::string *error);
  // Ends the exchange in progress (an image is read to its end and not
  // kept), publishes every device offline and ends the thread.
  void Stop();

  const std::string &name() const { return bus_.name; }
  bool HasAddress(int address) const;
  // Thread-safe; the reply comes from the bus's thread.
  void Submit(PendingCommand command);

 private:
  struct Device;
  void Run();
  bool OpenPort();
  void Greet(Device &device);
  void Poll(Device &device, bool measure);
  // The reply for a command (a poll's is not built); a failure's reply
  // always.
  std::optional<Json> Measure(Device &device, bool want_reply);
  Json FetchImage(Device &device);
  void RunCommand(const PendingCommand &command);
  void Note(Device &device, const Failure *failure);
  void PortLost(const Failure &failure);
  void PublishStatus(Device &device);
  void AnswerWhileClosed(const Failure &failure);
  bool TakeCommand(PendingCommand *command);
  Device *Find(int address);

  BusConfig bus_;
  std::string port_description_;
  bool simulate_;
  Topics topics_;
  Publisher &publisher_;
  SequenceBook &sequences_;
  std::unique_ptr<sim::InProcessBus> simulated_;
  std::vector<std::unique_ptr<Device>> devices_;
  qx318::Port port_;
  Failure open_failure_;  // why the port did not open, for the commands meanwhile
  tools::StopPipe stop_;
  int wake_fd_ = -1;  // an eventfd: a command arrived
  std::mutex inbox_mutex_;
  std::deque<PendingCommand> inbox_;
  std::vector<uint16_t> values_;
  std::vector<uint8_t> pixels_;
  std::thread thread_;
};

}  // namespace qx318::mqtt
