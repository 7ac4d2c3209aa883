/*
 * Implements the bounded outgoing queue shared by the gateway's producers and the publisher's
 * sending thread. Every operation runs under one mutex and then notifies the changed_ condition
 * that PopWhen and WaitEmpty wait on. retained_waiting_ counts the queued retained messages per
 * topic, so Push scans the queue for an older retained message only when one is known to be there.
 * Every path that removes a message goes through Forget, which keeps those counts equal to what
 * the queue holds.
 */
#include "mqtt/outbox.h"

#include <algorithm>

namespace qx318::mqtt {

void Outbox::Push(Outgoing message) {
  {
    std::lock_guard lock(mutex_);
    if (message.retain) {
      auto waiting = retained_waiting_.find(message.topic);
      // The scan runs only when the map says a retained message for this topic is already queued;
      // the older one is then removed in place and the new one joins at the back.
      if (waiting != retained_waiting_.end() && waiting->second > 0) {
        const auto old = std::find_if(queue_.begin(), queue_.end(), [&](const Outgoing &m) {
          return m.retain && m.topic == message.topic;
        });
        if (old != queue_.end()) {
          Forget(*old);
          queue_.erase(old);
        }
      }
      // The count is raised after any replacement, so a topic with one message waiting still
      // counts 1.
      ++retained_waiting_[message.topic];
    }
    queue_.push_back(std::move(message));
    while (queue_.size() > limit_) DropOldestRecord();
  }
  changed_.notify_all();
}

// A message put back is neither merged with a retained one nor trimmed to the limit, so the queue
// can briefly hold one more than limit_.
void Outbox::PushFront(Outgoing message) {
  {
    std::lock_guard lock(mutex_);
    if (message.retain) ++retained_waiting_[message.topic];
    queue_.push_front(std::move(message));
  }
  changed_.notify_all();
}

void Outbox::Poke() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void Outbox::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// The caller must hold mutex_ and the queue must not be empty; PopWhen guarantees both.
Outgoing Outbox::TakeFront() {
  Outgoing message = std::move(queue_.front());
  queue_.pop_front();
  Forget(message);
  return message;
}

void Outbox::Forget(const Outgoing &message) {
  if (!message.retain) return;
  auto waiting = retained_waiting_.find(message.topic);
  // The entry is erased at zero, so Push's count check stays true only while a retained message
  // for that topic is actually queued.
  if (waiting != retained_waiting_.end() && --waiting->second <= 0)
    retained_waiting_.erase(waiting);
}

// The oldest record goes first: the retained messages are few (one per
// topic) and each is the only copy of its device's state.
void Outbox::DropOldestRecord() {
  auto victim = std::find_if(queue_.begin(), queue_.end(),
                             [](const Outgoing &m) { return m.dropped != nullptr; });
  // When no queued message is a record, the oldest message of any kind goes, so the bound holds.
  if (victim == queue_.end()) victim = queue_.begin();
  if (victim->dropped) ++*victim->dropped;
  ++dropped_total_;
  Forget(*victim);
  queue_.erase(victim);
}

}  // namespace qx318::mqtt
