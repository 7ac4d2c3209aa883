// The stream's plots on their own thread: handing a profile over never
// waits for a picture being drawn, only the newest profile of a device is
// drawn, and finishing draws what is still waiting and keeps each device's
// failure. The drawing is a stand-in that the test holds and releases.
#include "host/plot_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qx318::host {
namespace {

using std::chrono::seconds;

// A drawing that blocks while held, and notes what it drew.
class HeldDrawing {
 public:
  bool Draw(const std::string &path, const ProfilePlot &plot, std::string *error) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    drawn_[path].push_back(plot.sequence);
    if (path == failing_path_) {
      *error = "cannot write " + path;
      return false;
    }
    return true;
  }
  PlotWorker::Draw AsDraw() {
    return [this](const std::string &path, const ProfilePlot &plot, std::string *error) {
      return Draw(path, plot, error);
    };
  }
  bool WaitUntilStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return started_ >= count; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void FailOn(const std::string &path) { failing_path_ = path; }
  std::map<std::string, std::vector<uint64_t>> drawn() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return drawn_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  int started_ = 0;
  std::string failing_path_;
  std::map<std::string, std::vector<uint64_t>> drawn_;
};

ProfilePlot Numbered(uint64_t sequence) {
  ProfilePlot plot;
  plot.sequence = sequence;
  return plot;
}

// While the first picture is held in the drawing, the stream goes on
// handing profiles over; of the three that wait for device 0, only the
// newest is drawn, and device 1's is drawn too.
TEST(PlotWorkerTest, HandingOverNeverWaitsAndOnlyTheNewestIsDrawn) {
  HeldDrawing drawing;
  PlotWorker worker({"a.png", "b.png"}, drawing.AsDraw());
  worker.Offer(0, Numbered(1));
  ASSERT_TRUE(drawing.WaitUntilStarted(1));
  // The drawing of 1 is held: these return at once (a wait here would hang
  // the test until its time-out).
  worker.Offer(0, Numbered(3));
  worker.Offer(1, Numbered(4));
  worker.Offer(0, Numbered(5));
  drawing.Release();
  const std::vector<std::string> errors = worker.Finish();
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  const std::map<std::string, std::vector<uint64_t>> expected{{"a.png", {1, 5}}, {"b.png", {4}}};
  EXPECT_EQ(drawing.drawn(), expected);
}

// A device whose picture cannot be written keeps its first failure; the
// other device's pictures are drawn all the same.
TEST(PlotWorkerTest, FinishingReportsEachDevicesFirstFailure) {
  HeldDrawing drawing;
  drawing.FailOn("b.png");
  drawing.Release();
  PlotWorker worker({"a.png", "b.png"}, drawing.AsDraw());
  worker.Offer(1, Numbered(1));
  worker.Offer(0, Numbered(2));
  const std::vector<std::string> errors = worker.Finish();
  EXPECT_EQ(errors, (std::vector<std::string>{"", "cannot write b.png"}));
  EXPECT_EQ(drawing.drawn().at("a.png"), std::vector<uint64_t>{2});
}

}  // namespace
}  // namespace qx318::host
