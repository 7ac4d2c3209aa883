#include "host/plot_worker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <utility>

namespace qx318::host {
namespace {

// On a busy machine the drawing (cairo's font loading above all) competes
// for the processor with the polling thread and, on a simulated bus, the
// simulator: the pictures give way. On Linux a thread has a nice value of its
// own; where it cannot be set the pictures simply keep the process's.
void YieldToThePolling() {
#ifdef __linux__
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

}  // namespace

PlotWorker::PlotWorker(std::vector<std::string> paths, Draw draw) : draw_(std::move(draw)) {
  for (std::string &path : paths) slots_.push_back(Slot{std::move(path), std::nullopt, {}});
  thread_ = std::thread([this] { Run(); });
}

PlotWorker::~PlotWorker() { (void)Finish(); }

void PlotWorker::Offer(size_t device, ProfilePlot plot) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    slots_.at(device).waiting = std::move(plot);
  }
  changed_.notify_one();
}

std::vector<std::string> PlotWorker::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::vector<std::string> errors;
  for (const Slot &slot : slots_) errors.push_back(slot.error);
  return errors;
}

std::optional<size_t> PlotWorker::NextWaiting() const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].waiting) return i;
  }
  return std::nullopt;
}

void PlotWorker::Run() {
  YieldToThePolling();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return finishing_ || NextWaiting().has_value(); });
    const std::optional<size_t> next = NextWaiting();
    if (!next) return;  // finishing, and nothing left to draw
    Slot &slot = slots_[*next];
    const ProfilePlot plot = std::move(*slot.waiting);
    slot.waiting.reset();
    const std::string path = slot.path;
    // Drawn without the lock, so that the stream can offer the next one.
    lock.unlock();
    std::string error;
    const bool drawn = draw_(path, plot, &error);
    lock.lock();
    if (!drawn && slot.error.empty()) slot.error = error;
  }
}

}  // namespace qx318::host
