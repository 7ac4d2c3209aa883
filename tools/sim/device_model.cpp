/*
 * Simulates one device on the bus: Handle dispatches each parsed request by command to a handler
 * that returns a Reply with the answer frame, if any, and trace summaries. Parameters and the
 * angle live in two copies. Requests read and change working_, while flash_ is written only by a
 * save, which sets flash_written so the bus can persist it; a restore copies flash_ back.
 * Measurements are made from the time since the bus's epoch plus seeded noise, unless LOCK_RESULT
 * froze one, and the rotation angle is fitted from the current measurement.
 */
#include "sim/device_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim_support.h"

namespace qx318::sim {
namespace {

constexpr unsigned kAngleGroups = 5;
constexpr uint8_t kFlashRefused = 0x00;
constexpr uint8_t kLeadCounterMask = 0x3F;

// Appends count groups of value, Group(value, 0) first.
void AppendGroups(std::vector<uint8_t> &out, uint32_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) out.push_back(Group(value, i));
}

// Rounds to the nearest integer, then clamps into 0..kMax14BitValue: a noisy -3.4 becomes 0.
uint16_t Clamp14(double value) {
  return static_cast<uint16_t>(
      std::clamp(std::lround(value), 0L, static_cast<long>(kMax14BitValue)));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string FlashActionName(uint8_t action) {
  if (action == FLASH_SAVE) return "save";
  if (action == FLASH_RESTORE) return "restore";
  return fmt::format("action 0x{:02X}", action);
}

// Milli-degrees of the straight line that fits the pairs best: the tilt of
// the profile against the X axis.
int32_t FittedAngle(const std::vector<uint16_t> &values) {
  // An odd trailing value has no partner and is left out; fewer than two pairs give angle 0.
  const size_t n = values.size() / 2;
  if (n < 2) return 0;
  double sx = 0, sz = 0, sxx = 0, sxz = 0;
  for (size_t k = 0; k < n; ++k) {
    const double x = values[2 * k];
    const double z = values[2 * k + 1];
    sx += x;
    sz += z;
    sxx += x * x;
    sxz += x * z;
  }
  // Least-squares slope (nΣxz − ΣxΣz)/(nΣxx − (Σx)²); the denominator is zero only when every x is
  // equal, and the angle is then 0. E.g. pairs (0,0) and (1000,1000) give slope 1, atan 45
  // degrees, returned as 45000.
  const double denominator = static_cast<double>(n) * sxx - sx * sx;
  if (denominator == 0) return 0;
  const double slope = (static_cast<double>(n) * sxz - sx * sz) / denominator;
  return static_cast<int32_t>(std::lround(std::atan(slope) * 180.0 / std::numbers::pi * 1000.0));
}

}  // namespace

FlashContents FactoryFlash() {
  FlashContents contents;
  // Factory values: parameter n holds n; every other field keeps its default.
  for (int n = 0; n < kParameterCount; ++n) {
    contents.parameters[static_cast<size_t>(n)].value = static_cast<uint16_t>(n);
  }
  return contents;
}

uint8_t TestPatternPixel(uint32_t row, uint32_t column, uint32_t rows, uint32_t row_length,
                         uint32_t frame) {
  constexpr uint32_t kBorder = 2;
  constexpr uint32_t kWhite = 127;
  // A border two pixels wide is white in every frame.
  if (row < kBorder || column < kBorder || row + kBorder >= rows ||
      column + kBorder >= row_length) {
    return kWhite;
  }
  const int64_t dx = static_cast<int64_t>(column) - row_length / 2;
  const int64_t dy = static_cast<int64_t>(row) - rows / 2;
  const int64_t radius = std::min(rows, row_length) / 4;
  // A disc in the middle, with a radius of a quarter of the shorter side, shades from white at the
  // top row down toward 0 at the bottom, the same in every frame.
  if (dx * dx + dy * dy < radius * radius) {
    return static_cast<uint8_t>(kWhite - row * kWhite / rows);
  }
  // Elsewhere a left-to-right ramp over 0..127 that shifts by 8 each frame and wraps at 128: with
  // row_length 256, column 128 in frame 1 gives 64 + 8 = 72.
  return static_cast<uint8_t>((column * 128 / row_length + frame * 8) % 128);
}

DeviceModel::DeviceModel(DeviceConfig config, uint64_t seed, Clock::time_point epoch)
    : config_(config),
      noise_(seed ^ (uint64_t{config.address} << 32)),
      epoch_(epoch),
      flash_(FactoryFlash()),
      working_(flash_) {}

// Both copies take the stored flash, so any unsaved working change is lost, as at a power cycle.
void DeviceModel::PowerOnWith(const FlashContents &contents) {
  flash_ = contents;
  working_ = contents;
}

Reply DeviceModel::Handle(const Request &request, Clock::time_point now) {
  switch (request.command) {
    case CMD_HELLO:
      return Hello();
    case CMD_READ_PARAMETER:
      return ReadParameter(request);
    case CMD_WRITE_PARAMETER:
      return WriteParameter(request);
    case CMD_PARAMS_FLASH:
      return ParamsFlash(request);
    case CMD_GET_MEASURE:
      return GetMeasure(now);
    case CMD_GET_IMAGE:
      return GetImage();
    case CMD_LOCK_RESULT:
      return LockResult(now);
    case CMD_ROTATE_AXIS_XY:
      return RotateAxis(now);
    case CMD_GET_ROTATE_ANGLE:
      return GetAngle();
    case CMD_ANGLE_FLASH:
      return AngleFlash(request);
    // An unknown command gets no answer, only a trace line.
    default:
      return Reply{std::nullopt, CommandName(request.command) + " (unknown, ignored)", {}, false};
  }
}

Reply DeviceModel::Hello() {
  std::vector<uint8_t> data;
  AppendGroups(data, kDeviceModel, 2);
  AppendGroups(data, kFirmwareVersion, 1);
  // The serial is offset by the address, so each device on a bus reports a different one.
  AppendGroups(data, kSerialBase + config_.address, 4);
  AppendGroups(data, config_.image_rows, 2);
  AppendGroups(data, config_.image_row_length, 2);
  AppendGroups(data, config_.pair_count, 2);
  AppendGroups(data, config_.address, 2);
  return Reply{FrameAnswer(std::move(data)), "HELLO",
               fmt::format("model {} firmware {} serial {}", kDeviceModel, kFirmwareVersion,
                           kSerialBase + config_.address),
               false};
}

Reply DeviceModel::ReadParameter(const Request &request) {
  // Needs exactly one data byte, the parameter number; anything else gets no answer.
  if (request.data.size() != 1) {
    return Reply{std::nullopt, "READ_PARAMETER with a malformed request (ignored)", {}, false};
  }
  const uint8_t number = request.data[0];
  const ParameterSlot &slot = working_.parameters[number];
  std::vector<uint8_t> data;
  // Answers with as many groups as the last write stored, so a read repeats the width it was
  // written with.
  AppendGroups(data, slot.value, slot.groups);
  return Reply{FrameAnswer(std::move(data)), fmt::format("READ_PARAMETER param {}", number),
               fmt::format("{} ({} groups)", slot.value, slot.groups), false};
}

Reply DeviceModel::WriteParameter(const Request &request) {
  if (request.data.empty()) {
    return Reply{std::nullopt, "WRITE_PARAMETER without a parameter number (ignored)", {}, false};
  }
  const uint8_t number = request.data[0];
  // Every byte after the number counts as one group; at most kGroupsIn32Bits are decoded, but the
  // full count is kept for later reads.
  const auto groups = static_cast<uint8_t>(request.data.size() - 1);
  const uint32_t decoded =
      DecodeGroups(request.data.data() + 1, std::min<uint32_t>(groups, kGroupsIn32Bits));
  ParameterSlot &slot = working_.parameters[number];
  slot.value = static_cast<uint16_t>(decoded);
  slot.groups = groups;
  // A write changes only the working copy and gets no answer; only a PARAMS_FLASH save carries it
  // into flash_.
  return Reply{std::nullopt,
               fmt::format("WRITE_PARAMETER param {} = {} ({} groups)", number, slot.value, groups),
               {},
               false};
}

Reply DeviceModel::ParamsFlash(const Request &request) {
  if (request.data.empty()) {
    return Reply{std::nullopt, "PARAMS_FLASH without an action (ignored)", {}, false};
  }
  const uint8_t action = request.data[0];
  // The answer echoes the action byte unless the action is unknown.
  Reply reply{FrameAnswer({action}), "PARAMS_FLASH " + FlashActionName(action), "done", false};
  if (action == FLASH_SAVE) {
    // A save copies only the parameters, since the angle has its own save in AngleFlash;
    // flash_written makes the bus rewrite the state file.
    flash_.parameters = working_.parameters;
    reply.flash_written = true;
  } else if (action == FLASH_RESTORE) {
    working_.parameters = flash_.parameters;
  } else {
    // An unknown action changes nothing and answers kFlashRefused instead of the echo.
    reply.answer = FrameAnswer({kFlashRefused});
    reply.answer_summary = "refused";
  }
  return reply;
}

DeviceModel::Measurement DeviceModel::LiveMeasurement(Clock::time_point now) {
  // A profile across the field of view: a tilted line that rocks slowly, a
  // bump that wanders along it, and sensor noise.
  const double t = Seconds(now - epoch_);
  // Tilt swings between -0.04 and 0.20 every 20 s, and the bump's centre between 3192 and 13192
  // every 7 s; the bump has width 1200 and sits on a base of 8000, with noise of standard
  // deviation 20.
  const double tilt = 0.08 + 0.12 * std::sin(2 * std::numbers::pi * t / 20.0);
  const double bump_at = 8192 + 5000 * std::sin(2 * std::numbers::pi * t / 7.0);
  std::normal_distribution<double> noise(0.0, 20.0);

  Measurement m;
  // Incremented before use, then cut to its low six bits, so the lead wraps after 63.
  m.lead = static_cast<uint8_t>(++measurement_number_ & kLeadCounterMask);
  const uint32_t pairs = config_.pair_count;
  m.values.reserve(2 * size_t{pairs});
  for (uint32_t k = 0; k < pairs; ++k) {
    // x spreads evenly from 0 to kMax14BitValue across the pairs; a single pair sits in the
    // middle.
    const double x = pairs > 1 ? k * static_cast<double>(kMax14BitValue) / (pairs - 1) : 8191.0;
    const double offset = (x - bump_at) / 1200.0;
    const double z = 8000 + tilt * (x - 8192) + 2500 * std::exp(-offset * offset) + noise(noise_);
    m.values.push_back(Clamp14(x));
    m.values.push_back(Clamp14(z));
  }
  return m;
}

const DeviceModel::Measurement &DeviceModel::CurrentMeasurement(Clock::time_point now) {
  // The reference points into frozen_ or scratch_; the next live call overwrites scratch_, so the
  // caller must be done with it before then.
  if (frozen_) return *frozen_;
  scratch_ = LiveMeasurement(now);
  return scratch_;
}

Reply DeviceModel::GetMeasure(Clock::time_point now) {
  const Measurement &m = CurrentMeasurement(now);
  std::vector<uint8_t> data;
  // One lead group, two groups for the pair count, then two groups per value.
  data.reserve(3 + 2 * m.values.size());
  AppendGroups(data, m.lead, 1);
  AppendGroups(data, static_cast<uint32_t>(m.values.size() / 2), 2);
  for (const uint16_t v : m.values) AppendGroups(data, v, 2);
  // The summary masks the lead to its counter bits, so the frozen flag does not change the printed
  // number.
  return Reply{FrameAnswer(std::move(data)), "GET_MEASURE",
               fmt::format("lead {} pairs {}{}", m.lead & kLeadCounterMask, m.values.size() / 2,
                           frozen_ ? " (frozen)" : ""),
               false};
}

Reply DeviceModel::LockResult(Clock::time_point now) {
  // LOCK_RESULT toggles: a second call thaws the measurement, and neither call answers.
  if (frozen_) {
    frozen_.reset();
    return Reply{std::nullopt, "LOCK_RESULT (measurement live again)", {}, false};
  }
  Measurement m = LiveMeasurement(now);
  // The flag rides in the lead that GET_MEASURE sends; while frozen, the same pairs also feed
  // ROTATE_AXIS_XY.
  m.lead = static_cast<uint8_t>(m.lead | kFrozenFlag);
  frozen_ = std::move(m);
  return Reply{std::nullopt, "LOCK_RESULT (measurement frozen)", {}, false};
}

Reply DeviceModel::GetImage() {
  const uint32_t rows = config_.image_rows;
  const uint32_t length = config_.image_row_length;
  // The frame number wraps under the kMax14BitValue mask and moves the pattern's ramp each image.
  const uint32_t frame = image_number_++ & kMax14BitValue;
  std::vector<uint8_t> pixels(size_t{rows} * length);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < length; ++c) {
      pixels[size_t{r} * length + c] = TestPatternPixel(r, c, rows, length, frame);
    }
  }
  return Reply{ImageAnswer(static_cast<uint16_t>(rows), static_cast<uint16_t>(length),
                           static_cast<uint16_t>(frame), kPixelBits, std::move(pixels)),
               "GET_IMAGE", fmt::format("{} x {} pixels, frame {}", rows, length, frame), false};
}

Reply DeviceModel::AngleAnswer(std::string request_summary) {
  std::vector<uint8_t> data;
  // The angle is cast to 32 bits unsigned and sent in five groups.
  AppendGroups(data, static_cast<uint32_t>(working_.angle), kAngleGroups);
  return Reply{FrameAnswer(std::move(data)), std::move(request_summary),
               fmt::format("{}", working_.angle), false};
}

Reply DeviceModel::RotateAxis(Clock::time_point now) {
  // Fits from the frozen measurement when one is held, else from a fresh one; only the working
  // angle changes until ANGLE_FLASH saves it.
  working_.angle = FittedAngle(CurrentMeasurement(now).values);
  return AngleAnswer("ROTATE_AXIS_XY");
}

Reply DeviceModel::GetAngle() { return AngleAnswer("GET_ROTATE_ANGLE"); }

Reply DeviceModel::AngleFlash(const Request &request) {
  if (request.data.empty()) {
    return Reply{std::nullopt, "ANGLE_FLASH without an action (ignored)", {}, false};
  }
  const uint8_t action = request.data[0];
  Reply reply{FrameAnswer({action}), "ANGLE_FLASH " + FlashActionName(action), "done", false};
  // The same save, restore and refuse scheme as ParamsFlash, for the angle only.
  if (action == FLASH_SAVE) {
    flash_.angle = working_.angle;
    reply.flash_written = true;
  } else if (action == FLASH_RESTORE) {
    working_.angle = flash_.angle;
  } else {
    reply.answer = FrameAnswer({kFlashRefused});
    reply.answer_summary = "refused";
  }
  return reply;
}

}  // namespace qx318::sim
