// The commands the gateway takes on PREFIX/BUS/ADDRESS/cmd/NAME: the host
// tool's, read from a JSON payload and checked whole before anything goes
// on the bus, then run on the bus's thread through the C++ interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/records.h"
#include "qx318.hpp"

namespace qx318::mqtt {

// A payload larger than this is refused unread.
inline constexpr std::size_t kLargestPayload = 64 * 1024;

// The gateway's own reply codes, beside the library's (positive) and
// qx318::kInvalidArgument (-2, bad input).
inline constexpr int32_t kCommandsOff = -3;
inline constexpr int32_t kStopping = -4;

enum class CommandKind {
  kParamGet,
  kParamSet,
  kParamsSave,
  kParamsRestore,
  kLock,
  kRotate,
  kAngleGet,
  kAngleSave,
  kAngleRestore,
  kMeasure,
  kImage,
  kHello,
};

struct CommandRequest {
  CommandKind kind = CommandKind::kHello;
  ParameterCode code = 0;
  uint16_t value = 0;
  bool verify = false;
};

// Every command's name, as its topic's last level carries it.
const std::vector<std::string> &CommandNames();

struct ParsedCommand {
  std::optional<CommandRequest> request;  // none: problem says why
  Json id;                                // the request's id, null when none
  std::string problem;
};

// Reads a command's payload: a JSON object with the command's fields and an
// optional id (a string or a number), nothing else.
ParsedCommand ParseCommand(const std::string &name, const std::string &payload);

// Runs a command that needs nothing but the device (every one but measure
// and image, which publish too); the reply without its id.
Json RunDeviceCommand(const Device &device, const CommandRequest &request);

}  // namespace qx318::mqtt
