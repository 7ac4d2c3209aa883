// What the end-to-end suites of the host tool and of the simulator share:
// the tool run against a port, its JSON, a small device's options, the
// images read back. Both run qx318 and qx318-sim as a user runs them.
#pragma once

#include <png.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "tool_fixture.h"

// Stable test names: the fault's name, not the enum's bytes. Found by
// argument-dependent lookup, so it lives in the enum's namespace.
namespace qx318::sim {
inline void PrintTo(FaultKind kind, std::ostream *os) { *os << FaultName(kind); }
}  // namespace qx318::sim

namespace qx318::testing {

using Json = nlohmann::json;

inline constexpr int kRows = 10;
inline constexpr int kRowLength = 12;
inline constexpr int kPairs = 8;

inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Grey = PngPixels;

// An 8-bit grey PNG.
inline bool ReadPng(const std::string &path, Grey *out) {
  return qx318::testing::ReadPng(path, PNG_FORMAT_GRAY, out);
}

// 0 -> 0 and 127 -> 255, rounded to the nearest grey level.
inline uint8_t ExpectedGrey(uint8_t pixel) {
  return static_cast<uint8_t>(std::lround(pixel * 255.0 / 127.0));
}

class ToolTest : public ToolFixture {
 protected:
  RunResult Tool(const std::string &port, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", port});
    return RunProgram(kTool, arguments, dir_);
  }

  Json ToolJson(const std::string &port, std::vector<std::string> arguments) {
    arguments.push_back("--json");
    const RunResult r = Tool(port, arguments);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    try {
      return Json::parse(r.out);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "not JSON: " << r.out;
      return Json();
    }
  }
};

inline std::vector<std::string> SmallDevice() {
  return {"--rows",  std::to_string(kRows), "--row-length", std::to_string(kRowLength),
          "--pairs", std::to_string(kPairs)};
}

}  // namespace qx318::testing
