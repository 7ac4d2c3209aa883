// The simulator library: the entry that QX318_RS485 loads for a port
// description "simulate:ADDRESSES". Each bus is an InProcessBus (the same
// devices as qx318-sim's and the host tool's --simulate) on a
// pseudo-terminal, which the library then opens like any serial device.
// Nothing escapes across the C boundary: a failure is a sentence in the
// caller's buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "QX318_Simulator.h"
#include "common/address_list.h"
#include "sim/in_process_bus.h"

struct QX318_SimulatedBus {
  explicit QX318_SimulatedBus(qx318::sim::BusOptions options) : bus(std::move(options)) {}
  qx318::sim::InProcessBus bus;
};

namespace {

constexpr int kLastAddress = 31;

void CopyError(const std::string &text, char *error, uint32_t error_size) {
  if (error == nullptr || error_size == 0) return;
  const size_t length = std::min<size_t>(text.size(), error_size - 1);
  std::memcpy(error, text.data(), length);
  error[length] = '\0';
}

qx318::sim::BusOptions DevicesAt(const std::vector<int> &addresses) {
  qx318::sim::BusOptions options;
  options.devices.clear();
  for (const int address : addresses) {
    qx318::sim::DeviceConfig device;
    device.address = static_cast<uint8_t>(address);
    options.devices.push_back(device);
  }
  return options;
}

QX318_SimulatedBus *StartBus(const char *addresses, char *error, uint32_t error_size) noexcept {
  try {
    std::string problem;
    const std::vector<int> parsed =
        qx318::ParseAddressList(addresses == nullptr ? "" : addresses, kLastAddress, &problem);
    if (parsed.empty()) {
      CopyError("the simulated devices' addresses \"" + std::string(addresses ? addresses : "") +
                    "\": " + problem,
                error, error_size);
      return nullptr;
    }
    auto bus = std::make_unique<QX318_SimulatedBus>(DevicesAt(parsed));
    if (!bus->bus.ok()) {
      CopyError("the simulated bus did not start: " + bus->bus.error(), error, error_size);
      return nullptr;
    }
    return bus.release();
  } catch (const std::bad_alloc &) {
    CopyError("no memory for the simulated bus", error, error_size);
  } catch (const std::exception &failure) {
    CopyError(std::string("the simulated bus did not start: ") + failure.what(), error, error_size);
  }
  return nullptr;
}

const char *BusPort(const QX318_SimulatedBus *bus) noexcept { return bus->bus.port_path().c_str(); }

void StopBus(QX318_SimulatedBus *bus) noexcept { delete bus; }

constexpr QX318_SimulatorTable kTable{QX318_SIMULATOR_INTERFACE_VERSION, StartBus, BusPort,
                                      StopBus};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QX318_SimulatorTable *
QX318_SimulatorInterface(void) {
  return &kTable;
}
