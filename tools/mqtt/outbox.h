// The messages waiting for the broker, in order: bounded, so that a broker
// away for long costs a known amount of memory. Beyond the bound the oldest
// record goes and is counted against its device; a retained message (a
// status, a hello, an image) replaces the one still waiting for its topic,
// since only the latest of those means anything.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qx318::mqtt {

// Counts what was dropped for one device; shared by the device and the
// messages it queued.
using DropCounter = std::shared_ptr<std::atomic<uint64_t>>;

struct Outgoing {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string correlation;  // the request's correlation data (MQTT 5), empty: none
  DropCounter dropped;      // set for a measurement record: counted when dropped
};

class Outbox {
 public:
  explicit Outbox(std::size_t limit) : limit_(limit) {}

  void Push(Outgoing message);
  // The message to send next once ready() says sending may go on, or
  // nothing when stopped; waits otherwise. ready is called under the lock.
  template <class Ready>
  bool PopWhen(Ready ready, Outgoing *out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || (!queue_.empty() && ready()); });
    if (stopped_) return false;
    *out = TakeFront();
    return true;
  }
  // Puts back a message that could not be handed over, at the front.
  void PushFront(Outgoing message);
  // Wakes PopWhen to look at its condition again.
  void Poke();
  void Stop();

  std::size_t size() const;
  // Waits until empty and done() holds, or the time is up.
  template <class Done>
  bool WaitEmpty(Done done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return queue_.empty() && done(); });
  }
  uint64_t dropped_total() const { return dropped_total_; }

 private:
  Outgoing TakeFront();
  void DropOldestRecord();
  void Forget(const Outgoing &message);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Outgoing> queue_;
  std::unordered_map<std::string, int> retained_waiting_;  // topic -> messages queued
  std::size_t limit_;
  bool stopped_ = false;
  std::atomic<uint64_t> dropped_total_{0};
};

}  // namespace qx318::mqtt
