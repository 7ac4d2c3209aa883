// The cost of reading back an echo: hello exchanges per second against
// qx318-sim on a pseudo-terminal, the simulator pacing the line at a real
// rate (--baud: requests and answers take 10 bit times a byte), once as an
// adapter that echoes (--echo, the port opened with the echo option) and
// once as one that does not. The echo comes back while the request takes
// the line anyway, so the two rates should be the same.
//   build/dev/bench/qx318_bench_echo_over_sim
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "qx318.hpp"

namespace {

using qx318::testing::Child;

// A simulator serving device 1 at `baud`; stopped when it goes.
Child StartPacedBus(uint32_t baud, bool echo) {
  std::vector<std::string> arguments{"--address", "1", "--baud", std::to_string(baud)};
  if (echo) arguments.push_back("--echo");
  return Child(QX318_SIM_PATH, arguments, "/dev/null");
}

// Arguments: the line rate, and 1 for an echoing adapter.
void BM_HelloPacedLine(benchmark::State &state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  qx318::PortOptions options;
  options.echo = state.range(1) != 0;
  Child sim = StartPacedBus(baud, options.echo);
  const std::string path = sim.ReadLine(std::chrono::seconds(20));
  qx318::Result<qx318::Port> port = qx318::Port::Open(path, baud, options);
  if (!port) {
    state.SkipWithError(port.error().message().c_str());
    return;
  }
  const qx318::Device device = port->device(1);
  for (auto _ : state) {
    if (const auto hello = device.Hello(); !hello) {
      state.SkipWithError(hello.error().message().c_str());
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
