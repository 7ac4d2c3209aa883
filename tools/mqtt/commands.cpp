/*
 * Turns a command topic's last level and its JSON payload into a checked CommandRequest, and runs
 * the device-only commands against a Device to build their reply. Commands() is the single table
 * of names, kinds and allowed fields. ParseCommand looks the name up there, and ReadFields checks
 * every key and converts code, value and verify through Number16 and the detail checks.
 * RunDeviceCommand dispatches on the kind and turns each library Result into ReplyOk or a failure
 * reply; measure and image fall through to a failure reply.
 */
#include "mqtt/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace qx318::mqtt {
namespace {

// One row of the command table: the name matched against the topic's last level, the kind it
// becomes, and the payload keys it allows.
struct CommandInfo {
  const char *name;
  CommandKind kind;
  std::vector<const char *> fields;  // besides id
};

// Built once, on the first call, so CommandNames and ParseCommand share one table and its order.
const std::vector<CommandInfo> &Commands() {
  static const std::vector<CommandInfo> kCommands = {
      {"param-get", CommandKind::kParamGet, {"code"}},
      {"param-set", CommandKind::kParamSet, {"code", "value", "verify"}},
      {"params-save", CommandKind::kParamsSave, {}},
      {"params-restore", CommandKind::kParamsRestore, {}},
      {"lock", CommandKind::kLock, {}},
      {"rotate", CommandKind::kRotate, {}},
      {"angle-get", CommandKind::kAngleGet, {}},
      {"angle-save", CommandKind::kAngleSave, {}},
      {"angle-restore", CommandKind::kAngleRestore, {}},
      {"measure", CommandKind::kMeasure, {}},
      {"image", CommandKind::kImage, {}},
      {"hello", CommandKind::kHello, {}},
  };
  return kCommands;
}

// A 16-bit number: a JSON integer, or text in decimal or 0x hex as the
// host tool takes it.
std::optional<uint16_t> Number16(const Json &value) {
  // Unsigned JSON numbers are range-checked directly: 65535 passes, 65536 gives nullopt.
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n <= UINT16_MAX) return static_cast<uint16_t>(n);
    return std::nullopt;
  }
  // Any other non-string is refused here, such as negative numbers, fractions, booleans and null.
  if (value.is_number_integer() || !value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  // Hex needs a digit after the prefix: "0x1F" parses "1F" in base 16 to 31, while "0x" alone is
  // read as decimal and stops at 'x', so it fails.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char *begin = text.data() + (hex ? 2 : 0);
  const char *end = text.data() + text.size();
  // A 32-bit target lets a value such as "70000" parse and then fail the 65535 bound.
  uint32_t n = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, n, hex ? 16 : 10);
  // begin == end refuses empty text; ptr != end refuses trailing characters, as in "12a".
  if (begin == end || ec != std::errc() || ptr != end || n > UINT16_MAX) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Returns the first problem found, or empty when the payload fits. Request is filled as it goes,
// so after a problem it may be partly set, and ParseCommand then leaves it unused.
std::string ReadFields(const CommandInfo &info, const Json &doc, CommandRequest &request) {
  for (const auto &[key, value] : doc.items()) {
    if (key == "id") {
      // A wrong-typed id refuses the whole command, even though ParseCommand simply leaves such an
      // id null.
      if (!value.is_string() && !value.is_number()) return "field id must be a string or a number";
      continue;
    }
    bool known = false;
    // Each key must be one of the command's fields; "value" on param-get, for instance, is
    // unknown.
    for (const char *field : info.fields) known = known || key == field;
    if (!known) return fmt::format("unknown field {} for {}", key, info.name);
  }
  for (const char *field : info.fields) {
    // verify is the only optional field; param-set without it keeps verify false.
    if (std::string(field) != "verify" && !doc.contains(field)) {
      return fmt::format("missing field {} for {}", field, info.name);
    }
  }
  // code is read before value because ValueProblem judges the value against request.code.
  if (doc.contains("code")) {
    const auto code = Number16(doc["code"]);
    if (!code) return "field code must be a whole number 0-65535 (or \"0x...\")";
    request.code = *code;
    if (std::string problem = detail::CodeProblem(request.code); !problem.empty()) return problem;
  }
  if (doc.contains("value")) {
    const auto value = Number16(doc["value"]);
    if (!value) return "field value must be a whole number 0-65535 (or \"0x...\")";
    request.value = *value;
    if (std::string problem = detail::ValueProblem(request.code, request.value); !problem.empty()) {
      return problem;
    }
  }
  if (doc.contains("verify")) {
    if (!doc["verify"].is_boolean()) return "field verify must be true or false";
    request.verify = doc["verify"].get<bool>();
  }
  return {};
}

// Wraps a library Failure as the gateway's failure reply, keeping its code, text and detail.
Json Failed(const Failure &failure) {
  return ReplyFailure(failure.code, failure.text, failure.detail);
}

}  // namespace

const std::vector<std::string> &CommandNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const CommandInfo &info : Commands()) names.emplace_back(info.name);
    return names;
  }();
  return kNames;
}

ParsedCommand ParseCommand(const std::string &name, const std::string &payload) {
  ParsedCommand parsed;
  // id starts null, so a reply to a payload that fails before id is read carries none.
  parsed.id = nullptr;
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  const Json doc = Json::parse(payload, nullptr, false);
  if (doc.is_discarded()) {
    parsed.problem = "the payload is not JSON";
    return parsed;
  }
  if (!doc.is_object()) {
    parsed.problem = "the payload must be a JSON object";
    return parsed;
  }
  // The id is taken before the name is looked up, so the reply to an unknown command can still
  // echo it.
  if (doc.contains("id") && (doc["id"].is_string() || doc["id"].is_number())) {
    parsed.id = doc["id"];
  }
  const CommandInfo *info = nullptr;
  for (const CommandInfo &candidate : Commands()) {
    if (name == candidate.name) info = &candidate;
  }
  if (info == nullptr) {
    parsed.problem = fmt::format("unknown command {}", name);
    return parsed;
  }
  CommandRequest request;
  request.kind = info->kind;
  parsed.problem = ReadFields(*info, doc, request);
  // request is set only when there is no problem, so request and problem never both hold.
  if (parsed.problem.empty()) parsed.request = request;
  return parsed;
}

Json RunDeviceCommand(const Device &device, const CommandRequest &r) {
  const int address = device.address();
  // For calls whose result has no value: the ok record is built before the outcome is known and is
  // dropped on failure.
  const auto done = [&](const Result<void> &result, Json ok) {
    return result ? ReplyOk(std::move(ok)) : Failed(result.error());
  };
  switch (r.kind) {
    case CommandKind::kHello: {
      const auto answer = device.Hello();
      return answer ? ReplyOk(host::HelloResult(address, *answer).json) : Failed(answer.error());
    }
    case CommandKind::kParamGet: {
      const auto value = device.ReadParameter(r.code);
      return value ? ReplyOk(host::ParameterRead(address, r.code, *value).json)
                   : Failed(value.error());
    }
    case CommandKind::kParamSet: {
      if (auto written = device.WriteParameter(r.code, r.value); !written) {
        return Failed(written.error());
      }
      // With verify, a write that succeeded is read back. Writing 100 and reading 99 gives
      // kInvalidArgument, with the code in hex and both numbers in the detail.
      if (r.verify) {
        const auto read_back = device.ReadParameter(r.code);
        if (!read_back) return Failed(read_back.error());
        if (*read_back != r.value) {
          return ReplyFailure(kInvalidArgument, "the value did not read back",
                              fmt::format("code 0x{:04X} reads back {} after writing {}", r.code,
                                          *read_back, r.value));
        }
      }
      return ReplyOk(host::ParameterWritten(address, r.code, r.value, r.verify).json);
    }
    case CommandKind::kParamsSave:
      return done(device.SaveParameters(), host::FlashConfirmed(address, "parameters", true).json);
    case CommandKind::kParamsRestore:
      return done(device.RestoreParameters(),
                  host::FlashConfirmed(address, "parameters", false).json);
    case CommandKind::kLock:
      return done(device.LockResult(), host::LockSent(address).json);
    case CommandKind::kRotate: {
      const auto angle = device.RotateAxis();
      return angle ? ReplyOk(host::AngleResult(address, *angle, true).json) : Failed(angle.error());
    }
    case CommandKind::kAngleGet: {
      const auto angle = device.RotationAngle();
      return angle ? ReplyOk(host::AngleResult(address, *angle, false).json)
                   : Failed(angle.error());
    }
    case CommandKind::kAngleSave:
      return done(device.SaveAngle(), host::FlashConfirmed(address, "angle", true).json);
    case CommandKind::kAngleRestore:
      return done(device.RestoreAngle(), host::FlashConfirmed(address, "angle", false).json);
    // measure and image leave the switch and fall through to the failure reply below, because the
    // bus runs them.
    case CommandKind::kMeasure:
    case CommandKind::kImage:
      break;
  }
  // Also reached if kind holds a value outside the enum.
  return ReplyFailure(kInvalidArgument, "the command is run by the bus");
}

}  // namespace qx318::mqtt
