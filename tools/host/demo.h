// The demo: every library function, one step of each kind, against a
// simulated bus of its own, run through RunSubcommand like every other
// subcommand.
#pragma once

#include <cstdint>

#include "host/run.h"
#include "sim/in_process_bus.h"

namespace qx318::host {

inline constexpr int kDemoFirstDevice = 1;

// The demo's own simulated bus: two devices, the image paced at baud.
sim::BusOptions DemoBus(uint32_t baud);

// The walk through every library function, printed as it happens; the exit
// status.
Body DemoBody(uint32_t baud);

}  // namespace qx318::host
