// The commands as plain C++ functions: each checks its own arguments, runs
// its exchange and decodes the answer into the caller's variables. True on
// success; on failure the reason is recorded (diagnostics/failure.h) and
// false returned. None of them knows the C ABI: src/api/ wraps each in its
// exported function.
#pragma once

#include <cstdint>

#include "QX318_RS485.h"

namespace qx318 {

bool Hello(PortHandle port, int32_t address, HelloAnswer *answer_out);

bool ReadParameter(PortHandle port, int32_t address, ParameterCode code, uint16_t *value_out);
bool WriteParameter(PortHandle port, int32_t address, ParameterCode code, uint16_t value);
bool SaveParametersToFlash(PortHandle port, int32_t address);
bool RestoreParametersFromFlash(PortHandle port, int32_t address);

// value_capacity bounds the values written to values_out; the unbounded
// export passes the largest count.
bool Measure(PortHandle port, int32_t address, MeasureHeader *header_out, uint16_t *values_out,
             uint32_t value_capacity);
bool LockResult(PortHandle port, int32_t address);

// The image into the caller's buffer of pixel_capacity bytes.
bool ImageInto(PortHandle port, int32_t address, ImageHeader *header_out, uint8_t *pixels_out,
               uint64_t pixel_capacity);

bool RotateAxisXY(PortHandle port, int32_t address, int32_t *value_out);
bool RotateAngle(PortHandle port, int32_t address, int32_t *value_out);
bool SaveAngleToFlash(PortHandle port, int32_t address);
bool RestoreAngleFromFlash(PortHandle port, int32_t address);

}  // namespace qx318
