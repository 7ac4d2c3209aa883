// For the project's own tools only (qx318 and the programs beside it); not
// installed and not part of the library's interface. Everything else the
// tools do goes through the exported functions of QX318_RS485.h.
//
// What they need beyond those: the image fetch with its pixel buffer sized
// from the image header and progress per row, and the limits of the wire
// that a tool checks its arguments against. (What the simulator needs of
// the codec is sim_support/sim_support.h, the simulator's alone.)
#pragma once

#include <cstdint>
#include <functional>

#include "QX318_RS485.h"

namespace qx318::tools {

// The highest device address a request's start byte carries.
extern const int32_t kLastAddress;
// The most values a measurement answer can hold (two per pair).
extern const uint32_t kMostMeasureValues;
// The value bits each group of a parameter carries.
extern const uint32_t kValueBitsPerGroup;

// Called once the image header has arrived, with its row count and row
// length: room for row_count x row_length bytes, or null to refuse the image
// (the fetch then fails before it reads a row). Whatever it throws counts as
// a refusal.
using PixelBufferFor = std::function<uint8_t *(uint32_t row_count, uint32_t row_length)>;

// Called after each row has arrived, before the checksum is known.
using RowProgress = std::function<void(uint32_t rows_done, uint32_t row_count)>;

// The image exchange of QX318_GetImageEx, with the pixels in the buffer
// buffer_for gives and, when on_row is set, progress per row. 1 on success,
// with *header_out filled; 0 on failure, with *header_out all zero. After a
// failure the buffer may hold part of an image.
int32_t FetchImage(PortHandle port, int32_t address, ImageHeader *header_out,
                   const PixelBufferFor &buffer_for, const RowProgress &on_row);

}  // namespace qx318::tools
