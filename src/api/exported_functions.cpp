// The library's exported edge: every exported function of QX318_RS485.h, in
// the order of the export list (include/QX318_RS485.def), each a few lines:
// check what only the C ABI can get wrong, open the call's ExportedCall, run
// the command's C++ function and return through Finish. The commands, the
// port layer and the failure record know nothing of the C ABI.
#include <cstdint>
#include <limits>

#include "QX318_RS485.h"
#include "commands/commands.h"
#include "diagnostics/exported_call.h"
#include "diagnostics/failure.h"
#include "port/port.h"

using namespace qx318;

namespace {

constexpr uint32_t kNoValueLimit = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kNoPixelLimit = std::numeric_limits<uint64_t>::max();

bool IsNoHandle(PortHandle port) { return port == nullptr || port == QX318_INVALID_PORT; }

// A call on an open port: one ExportedCall around the command's C++
// function, which checks its own arguments. A refused answer may have been
// the wrong bytes with the right ones still coming, so the port hears of it.
template <typename... Parameters, typename... Arguments>
int32_t OnPort(bool (*command)(PortHandle, Parameters...), PortHandle port,
               Arguments... arguments) {
  ExportedCall call(port);
  const bool done = command(port, arguments...);
  if (!done) NoteRefusedAnswer(port, CurrentFailure());
  return call.Finish(done);
}

// The first version of QX318_PortOptions ends after settle_ms.
constexpr uint32_t kFirstOptionsSize = 20;
constexpr uint32_t kKnownOptionFlags = QX318_OPTION_ECHO | QX318_OPTION_RS485_KERNEL |
                                       QX318_OPTION_RS485_SOFTWARE | QX318_OPTION_SETTLE_TIME;

// A newer caller's larger record is taken when it asks for nothing more than
// this version knows.
bool UnknownFieldsAreZero(const QX318_PortOptions &options) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&options);
  for (uint32_t i = sizeof(QX318_PortOptions); i < options.size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

DirectionControl DirectionOf(uint32_t flags) {
  if (flags & QX318_OPTION_RS485_KERNEL) return DirectionControl::kKernel;
  if (flags & QX318_OPTION_RS485_SOFTWARE) return DirectionControl::kSoftware;
  return DirectionControl::kAsItIs;
}

// Checks the caller's record and turns it into the port layer's options.
bool ReadOptions(const QX318_PortOptions *given, PortOptions *options) {
  *options = PortOptions{};
  if (given == nullptr) return true;
  if (given->size < kFirstOptionsSize) {
    return Fail(QX318_FAIL_LINE_SETTINGS,
                "options: size %u is smaller than the first version's %u bytes", given->size,
                kFirstOptionsSize);
  }
  if ((given->flags & ~kKnownOptionFlags) != 0) {
    return Fail(QX318_FAIL_LINE_SETTINGS, "options: unknown flags 0x%x",
                given->flags & ~kKnownOptionFlags);
  }
  if (!UnknownFieldsAreZero(*given)) {
    return Fail(QX318_FAIL_LINE_SETTINGS,
                "options: a field past the first %u bytes is set, which this library does not "
                "know",
                kFirstOptionsSize);
  }
  const uint32_t direction = QX318_OPTION_RS485_KERNEL | QX318_OPTION_RS485_SOFTWARE;
  if ((given->flags & direction) == direction) {
    return Fail(QX318_FAIL_LINE_SETTINGS, "options: rs485 kernel and software both asked for");
  }
  const bool delays = given->rts_delay_before_us != 0 || given->rts_delay_after_us != 0;
  if (delays && !(given->flags & QX318_OPTION_RS485_KERNEL)) {
    return Fail(QX318_FAIL_LINE_SETTINGS, "options: RTS delays are only for rs485 kernel");
  }
  options->echo = (given->flags & QX318_OPTION_ECHO) != 0;
  options->direction = DirectionOf(given->flags);
  options->rts_delay_before_us = given->rts_delay_before_us;
  options->rts_delay_after_us = given->rts_delay_after_us;
  if (given->flags & QX318_OPTION_SETTLE_TIME) options->settle_ms = given->settle_ms;
  return true;
}

}  // namespace

extern "C" QX318_API int32_t QX318_CALL QX318_OpenPort(const char *description, uint32_t baud_rate,
                                                       PortHandle *port_out) {
  return QX318_OpenPortWithOptions(description, baud_rate, nullptr, port_out);
}

extern "C" QX318_API int32_t QX318_CALL QX318_ClosePort(PortHandle port) {
  ExportedCall call = ExportedCall::Close();
  if (IsNoHandle(port)) return call.Finish(Fail(QX318_FAIL_INVALID_HANDLE, "no handle to close"));
  // The port's trace ends before its handle goes back to the converter,
  // which may give the same value to the next open.
  call.Closing(port);
  ClosePortHandle(port);
  return call.Finish(true);
}

extern "C" QX318_API int32_t QX318_CALL QX318_HelloCmd(PortHandle port, int32_t address,
                                                       HelloAnswer *answer_out) {
  return OnPort(Hello, port, address, answer_out);
}

extern "C" QX318_API int32_t QX318_CALL QX318_ReadParameter(PortHandle port, int32_t address,
                                                            ParameterCode code,
                                                            uint16_t *value_out) {
  return OnPort(ReadParameter, port, address, code, value_out);
}

extern "C" QX318_API int32_t QX318_CALL QX318_WriteParameter(PortHandle port, int32_t address,
                                                             ParameterCode code, uint16_t value) {
  return OnPort(WriteParameter, port, address, code, value);
}

extern "C" QX318_API int32_t QX318_CALL QX318_FlushParamsToFlash(PortHandle port, int32_t address) {
  return OnPort(SaveParametersToFlash, port, address);
}

extern "C" QX318_API int32_t QX318_CALL QX318_RestoreParamsFromFlash(PortHandle port,
                                                                     int32_t address) {
  return OnPort(RestoreParametersFromFlash, port, address);
}

extern "C" QX318_API int32_t QX318_CALL QX318_GetMeasure(PortHandle port, int32_t address,
                                                         MeasureHeader *header_out,
                                                         uint16_t *values_out) {
  return OnPort(Measure, port, address, header_out, values_out, kNoValueLimit);
}

extern "C" QX318_API int32_t QX318_CALL QX318_GetMeasureEx(PortHandle port, int32_t address,
                                                           MeasureHeader *header_out,
                                                           uint16_t *values_out,
                                                           uint32_t value_capacity) {
  return OnPort(Measure, port, address, header_out, values_out, value_capacity);
}

extern "C" QX318_API int32_t QX318_CALL QX318_LockResult(PortHandle port, int32_t address) {
  return OnPort(LockResult, port, address);
}

extern "C" QX318_API int32_t QX318_CALL QX318_GetImage(PortHandle port, int32_t address,
                                                       ImageHeader *header_out,
                                                       uint8_t *pixels_out) {
  return OnPort(ImageInto, port, address, header_out, pixels_out, kNoPixelLimit);
}

extern "C" QX318_API int32_t QX318_CALL QX318_GetImageEx(PortHandle port, int32_t address,
                                                         ImageHeader *header_out,
                                                         uint8_t *pixels_out,
                                                         uint32_t pixel_capacity) {
  return OnPort(ImageInto, port, address, header_out, pixels_out, pixel_capacity);
}

extern "C" QX318_API int32_t QX318_CALL QX318_RotateAxisXY(PortHandle port, int32_t address,
                                                           int32_t *value_out) {
  return OnPort(RotateAxisXY, port, address, value_out);
}

extern "C" QX318_API int32_t QX318_CALL QX318_GetRotateAngle(PortHandle port, int32_t address,
                                                             int32_t *value_out) {
  return OnPort(RotateAngle, port, address, value_out);
}

extern "C" QX318_API int32_t QX318_CALL QX318_FlushAngleToFlash(PortHandle port, int32_t address) {
  return OnPort(SaveAngleToFlash, port, address);
}

extern "C" QX318_API int32_t QX318_CALL QX318_RestoreAngleFromFlash(PortHandle port,
                                                                    int32_t address) {
  return OnPort(RestoreAngleFromFlash, port, address);
}

// The three below only read the thread's reason: they perform no call and
// must not clear it, so they open no ExportedCall.

extern "C" QX318_API int32_t QX318_CALL QX318_GetLastFailure(void) { return CurrentFailure(); }

extern "C" QX318_API const char *QX318_CALL QX318_FailureText(int32_t reason) {
  return FailureSentence(reason);
}

extern "C" QX318_API const char *QX318_CALL QX318_GetLastFailureDetail(void) {
  return CurrentFailureDetail();
}

extern "C" QX318_API int32_t QX318_CALL QX318_OpenPortWithOptions(const char *description,
                                                                  uint32_t baud_rate,
                                                                  const QX318_PortOptions *given,
                                                                  PortHandle *port_out) {
  ExportedCall call = ExportedCall::Open(baud_rate);
  // A null description would be dereferenced by the converter.
  if (port_out == nullptr) return call.Finish(Fail(QX318_FAIL_NULL_ARGUMENT, "port_out is null"));
  if (description == nullptr) {
    return call.Finish(Fail(QX318_FAIL_NULL_ARGUMENT, "description is null"));
  }
  PortOptions options;
  if (!ReadOptions(given, &options)) return call.Finish(false);
  call.Opening(description);
  PortHandle port = QX318_INVALID_PORT;
  if (!OpenConfiguredPort(description, baud_rate, options, &port)) return call.Finish(false);
  *port_out = port;
  call.Opened(port);
  return call.Finish(true);
}
