// The payloads the gateway publishes: hello, the measurement record (the
// one layout `qx318 measure --json` prints), the image and its info, a
// device's status, and a command's reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "QX318_RS485.h"
#include "host/measurement_record.h"
#include "host/results.h"

namespace qx318::mqtt {

using Json = host::Json;

// 2026-12-10T14:45:14.626262Z
std::string UtcTime(std::chrono::system_clock::time_point when);

std::string HelloPayload(const HelloAnswer &answer);
// One line of `qx318 measure --json`, without its newline.
std::string MeasurementPayload(const host::MeasurementRecord &record);
std::string ImageInfoPayload(int address, const ImageHeader &header, std::size_t png_bytes,
                             const std::string &time_utc);

// The device's counts since the gateway started.
struct DeviceCounts {
  bool online = false;
  int32_t last_code = QX318_FAIL_NONE;
  std::string last_detail;
  std::string last_time_utc;
  uint64_t exchanges = 0;
  std::map<int32_t, uint64_t> failures;  // by reason
  uint64_t dropped = 0;
};
std::string StatusPayload(const std::string &bus, int address, const DeviceCounts &counts);

// {"ok":true,...result...}
Json ReplyOk(Json result);
// {"ok":false,"code":N,"reason":"...","detail":"..."}: the library's code and
// text, or the gateway's own (negative) code with what was wrong.
Json ReplyFailure(int32_t code, const std::string &reason, const std::string &detail = {});
Json ReplyLibraryFailure(int32_t code, const std::string &detail);

// 8-bit grey PNG of the device's 7-bit pixels; empty when it cannot be made.
std::vector<uint8_t> EncodePng(const uint8_t *pixels, uint32_t rows, uint32_t row_length);

}  // namespace qx318::mqtt
