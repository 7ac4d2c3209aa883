// The whole gateway for one configuration: the broker connection, a worker
// per bus, and the commands routed from the one to the others after the
// checks that need no bus.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/bus_worker.h"
#include "mqtt/config.h"
#include "mqtt/publisher.h"

namespace qx318::mqtt {

class Gateway {
 public:
  Gateway(GatewayConfig config, SequenceBook &sequences);
  ~Gateway();
  Gateway(const Gateway &) = delete;
  Gateway &operator=(const Gateway &) = delete;

  bool Start(std::string *error);
  // The buses' exchanges end, every device and the gateway go offline, the
  // queue is delivered while the broker takes it (a few seconds at most)
  // and the session ends cleanly.
  void Stop();

 private:
  void OnCommand(IncomingCommand command);
  void Reply(const IncomingCommand &command, const std::string &reply_topic, Json reply);

  GatewayConfig config_;
  SequenceBook &sequences_;
  Topics topics_;
  std::unique_ptr<Publisher> publisher_;
  std::mutex workers_mutex_;  // the network thread routes while Stop() runs
  std::vector<std::unique_ptr<BusWorker>> workers_;
  bool stopping_ = false;
};

}  // namespace qx318::mqtt
