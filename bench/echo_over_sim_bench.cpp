// The cost of reading back an echo: hello exchanges per second against
// qx318-sim on a pseudo-terminal, the simulator pacing the line at a real
// rate (--baud), once as an adapter that echoes (--echo, the port opened
// with the echo option) and once as one that does not. The echo is read in
// the same read as the answer's wait, so the two rates should differ by
// little more than the time the request's own bytes take coming back.
//   build/dev/bench/qx318_bench_echo_over_sim
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QX318_RS485.h"
#include "child_process.h"

namespace {

using qx318::testing::Child;

// A simulator serving device 1 at `baud`, and the port opened on it.
class PacedBus {
 public:
  PacedBus(uint32_t baud, bool echo) {
    std::vector<std::string> arguments{"--address", "1", "--baud", std::to_string(baud)};
    if (echo) arguments.push_back("--echo");
    sim_ = std::make_unique<Child>(QX318_SIM_PATH, arguments, "/dev/null");
    const std::string path = sim_->ReadLine(std::chrono::seconds(20));
    if (path.empty()) return;
    QX318_PortOptions options{};
    options.size = sizeof options;
    options.flags = echo ? QX318_OPTION_ECHO : 0;
    ok_ = QX318_OpenPortWithOptions(path.c_str(), baud, &options, &port_) == 1;
  }
  ~PacedBus() {
    if (ok_) QX318_ClosePort(port_);
  }
  PacedBus(const PacedBus &) = delete;
  PacedBus &operator=(const PacedBus &) = delete;

  bool ok() const { return ok_; }
  PortHandle port() const { return port_; }

 private:
  std::unique_ptr<Child> sim_;
  PortHandle port_ = QX318_INVALID_PORT;
  bool ok_ = false;
};

// Arguments: the line rate, and 1 for an echoing adapter.
void BM_HelloPacedLine(benchmark::State &state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  const bool echo = state.range(1) != 0;
  PacedBus bus(baud, echo);
  if (!bus.ok()) {
    state.SkipWithError(QX318_GetLastFailureDetail());
    return;
  }
  HelloAnswer hello{};
  for (auto _ : state) {
    if (QX318_HelloCmd(bus.port(), 1, &hello) != 1) {
      state.SkipWithError(QX318_GetLastFailureDetail());
      break;
    }
  }
  state.counters["exchanges_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HelloPacedLine)
    ->ArgNames({"baud", "echo"})
    ->ArgsProduct({{9600, 115200}, {0, 1}})
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
