// The profile plots of a stream, drawn on a thread of their own: drawing a
// picture (and, the first time, loading cairo's fonts) takes tens of
// milliseconds to a second, which on the polling path would delay the next
// device's request and bend the schedule that --every sets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/profile_plot.h"

namespace qx318::host {

class PlotWorker {
 public:
  // How a picture is drawn: WriteProfilePlot's contract.
  using Draw =
      std::function<bool(const std::string &path, const ProfilePlot &plot, std::string *error)>;

  // One picture file per device, by the device's index in the stream.
  explicit PlotWorker(std::vector<std::string> paths, Draw draw = WriteProfilePlot);
  // Draws what is still waiting, then ends the thread.
  ~PlotWorker();
  PlotWorker(const PlotWorker &) = delete;
  PlotWorker &operator=(const PlotWorker &) = delete;

  // The device's newest profile, to be drawn when the thread gets to it; a
  // newer one offered before then replaces it (only the newest is drawn).
  void Offer(size_t device, ProfilePlot plot);

  // Waits until every offered profile is drawn and ends the thread. Per
  // device, the first failure's message, or empty.
  std::vector<std::string> Finish();

 private:
  struct Slot {
    std::string path;
    std::optional<ProfilePlot> waiting;
    std::string error;  // the first failure
  };

  void Run();
  // Under the lock: the index of a slot with a profile waiting, if any.
  std::optional<size_t> NextWaiting() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  Draw draw_;
  bool finishing_ = false;
  std::thread thread_;  // last: started once the slots exist
};

}  // namespace qx318::host
