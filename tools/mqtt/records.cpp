/*
 * Turns the gateway's data into payloads: hello, measurement, image info and device status become
 * one-line JSON text. Command replies are built as Json objects for the caller to finish, and a
 * device image becomes PNG bytes. Most text payloads pass through Dump, so they share one compact
 * form.
 */
#include "mqtt/records.h"

#include <fmt/format.h>
#include <png.h>

#include "host/image_file.h"

namespace qx318::mqtt {

std::string UtcTime(std::chrono::system_clock::time_point when) {
  return host::UtcMicroseconds(when);
}

namespace {
std::string Dump(const Json &doc) {
  // Indent -1 gives one line with no newlines, and ensure_ascii off keeps non-ASCII text as UTF-8.
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string HelloPayload(const HelloAnswer &answer) { return Dump(host::HelloJson(answer)); }

std::string MeasurementPayload(const host::MeasurementRecord &record) {
  std::string line = host::RenderRecord(record, host::RecordFormat::kJson, true);
  // Only a single trailing newline is removed, so the payload is the printed line without its end.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string ImageInfoPayload(int address, const ImageHeader &header, std::size_t png_bytes,
                             const std::string &time_utc) {
  return Dump(Json{{"address", address},
                   {"time_utc", time_utc},
                   {"row_count", header.row_count},
                   {"row_length", header.row_length},
                   {"word3", header.word3},
                   {"word4", header.word4},
                   {"png_bytes", png_bytes}});
}

std::string StatusPayload(const std::string &bus, int address, const DeviceCounts &c) {
  Json failures = Json::object();
  uint64_t failed = 0;
  // JSON object keys must be text, so each failure code becomes its decimal string; failed sums
  // the counts, e.g. {3: 2, 5: 1} gives failed 3.
  for (const auto &[code, count] : c.failures) {
    failures[std::to_string(code)] = Json{{"reason", QX318_FailureText(code)}, {"count", count}};
    failed += count;
  }
  // Stays null in the payload while no failure has been recorded.
  Json last = nullptr;
  if (c.last_code != QX318_FAIL_NONE) {
    last = host::FailureJson(c.last_code, c.last_detail);
    last["time_utc"] = c.last_time_utc;
  }
  return Dump(Json{{"online", c.online},
                   {"bus", bus},
                   {"address", address},
                   {"last_failure", last},
                   {"exchanges", c.exchanges},
                   {"failed", failed},
                   {"failures", failures},
                   {"records_dropped", c.dropped}});
}

Json ReplyOk(Json result) {
  Json reply{{"ok", true}};
  // The result's members land at the top level beside ok, not nested under a key.
  for (auto &[key, value] : result.items()) reply[key] = value;
  return reply;
}

Json ReplyFailure(int32_t code, const std::string &reason, const std::string &detail) {
  return Json{{"ok", false}, {"code", code}, {"reason", reason}, {"detail", detail}};
}

Json ReplyLibraryFailure(int32_t code, const std::string &detail) {
  return ReplyFailure(code, QX318_FailureText(code), detail);
}

std::vector<uint8_t> EncodePng(const uint8_t *pixels, uint32_t rows, uint32_t row_length) {
  std::vector<uint8_t> grey(std::size_t{rows} * row_length);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = host::GreyOf7BitPixel(pixels[i]);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = row_length;
  image.height = rows;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first pass, with a null buffer, only asks libpng for the encoded size; the second writes
  // into a buffer of that size, and size then holds the bytes actually written.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  std::vector<uint8_t> png(size);
  if (png_image_write_to_memory(&image, png.data(), &size, 0, grey.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  png.resize(size);
  return png;
}

}  // namespace qx318::mqtt
