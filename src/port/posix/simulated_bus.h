// "simulate:ADDRESSES": a bus of simulated devices in the calling process.
// The devices live in the simulator library (QX318_Simulator.h), loaded only
// when such a description is opened, so that a program that never asks for
// one loads no simulator. The bus answers on a pseudo-terminal, which is
// opened as a serial device: every read, write, time-out and line setting
// goes the way it goes on a real port.
#pragma once

#include <memory>

#include "port/posix/transport.h"

namespace qx318::posix {

inline constexpr char kSimulatedPrefix[] = "simulate:";

bool IsSimulatedDescription(const char *description);

// Loads the simulator library, starts the bus and opens it; null, with the
// failure recorded, when the library is missing, the addresses are not a
// list or the bus did not start. Closing the transport stops the bus.
std::unique_ptr<Transport> OpenSimulatedTransport(const char *description);

}  // namespace qx318::posix
