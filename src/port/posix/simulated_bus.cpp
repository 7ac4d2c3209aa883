#include "port/posix/simulated_bus.h"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "QX318_Simulator.h"
#include "diagnostics/failure.h"
#include "port/posix/serial_transport.h"

namespace qx318::posix {
namespace {

constexpr char kLibraryName[] = "libqx318-simulator.so";
constexpr char kLibraryVariable[] = "QX318_SIMULATOR_LIBRARY";

// The library stays loaded once loaded: its serving threads and static
// objects must never outlive their code, and a bench opens it again and again.
void *LoadLibrary(const std::string &path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

// The folder of the object that holds this code: the shared library, or a
// program that links the library statically.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&IsSimulatedDescription), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  const std::string_view path(info.dli_fname);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Where a simulator library is looked for, in this order: only the file the
// environment names, when it names one; else beside this library, where it
// is installed, and where the dynamic loader looks (LD_LIBRARY_PATH).
struct LoadedLibrary {
  void *handle = nullptr;
  std::string tried;  // the places, for the reason
  std::string last_error;
};

LoadedLibrary FindSimulatorLibrary() {
  LoadedLibrary found;
  auto attempt = [&found](const std::string &path) {
    if (found.handle != nullptr) return;
    found.handle = LoadLibrary(path);
    if (found.handle == nullptr) {
      const char *error = dlerror();
      found.last_error = error != nullptr ? error : "not loadable";
      found.tried += found.tried.empty() ? path : ", " + path;
    }
  };
  const char *named = std::getenv(kLibraryVariable);
  if (named != nullptr && named[0] != '\0') {
    attempt(named);
    return found;
  }
  if (const std::string folder = OwnFolder(); !folder.empty()) attempt(folder + kLibraryName);
  attempt(QX318_SIMULATOR_INSTALLED_PATH);
  attempt(kLibraryName);
  return found;
}

const QX318_SimulatorTable *SimulatorTable() {
  const LoadedLibrary library = FindSimulatorLibrary();
  if (library.handle == nullptr) {
    SetConverterFailure(QX318_FAIL_NOT_FOUND,
                        "the simulator library %s is not installed (it comes with the tools; "
                        "%s may name it): looked for %s (%s)",
                        kLibraryName, kLibraryVariable, library.tried.c_str(),
                        library.last_error.c_str());
    return nullptr;
  }
  const auto entry =
      reinterpret_cast<QX318_SimulatorEntry>(dlsym(library.handle, QX318_SIMULATOR_ENTRY_NAME));
  const QX318_SimulatorTable *table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || table->interface_version != QX318_SIMULATOR_INTERFACE_VERSION) {
    SetConverterFailure(QX318_FAIL_NOT_FOUND,
                        "the simulator library found is of another version than this library "
                        "(interface %u, this library needs %u)",
                        table != nullptr ? table->interface_version : 0u,
                        QX318_SIMULATOR_INTERFACE_VERSION);
    return nullptr;
  }
  return table;
}

struct BusStopper {
  const QX318_SimulatorTable *table = nullptr;
  void operator()(QX318_SimulatedBus *bus) const { table->stop_bus(bus); }
};
using SimulatedBus = std::unique_ptr<QX318_SimulatedBus, BusStopper>;

// The pseudo-terminal's serial transport, with the bus behind it: the port
// closes before the bus stops, whichever way the transport ends.
class SimulatedBusTransport final : public Transport {
 public:
  SimulatedBusTransport(SimulatedBus bus, std::unique_ptr<Transport> line)
      : bus_(std::move(bus)), line_(std::move(line)) {}
  ~SimulatedBusTransport() override { line_.reset(); }

  TransferResult Read(uint8_t *bytes, uint32_t count, const CommTimeouts &timeouts) override {
    return line_->Read(bytes, count, timeouts);
  }
  TransferResult Write(const uint8_t *bytes, uint32_t count,
                       const CommTimeouts &timeouts) override {
    return line_->Write(bytes, count, timeouts);
  }
  bool LineSettings(Dcb *dcb) override { return line_->LineSettings(dcb); }
  bool ApplyLineSettings(const Dcb &dcb) override { return line_->ApplyLineSettings(dcb); }
  bool SetDirectionControl(const PortOptions &options) override {
    return line_->SetDirectionControl(options);
  }
  bool PurgeReceived() override { return line_->PurgeReceived(); }
  bool Close() override {
    const bool closed = line_->Close();
    bus_.reset();
    return closed;
  }

 private:
  SimulatedBus bus_;
  std::unique_ptr<Transport> line_;
};

}  // namespace

bool IsSimulatedDescription(const char *description) {
  return std::string_view(description).starts_with(kSimulatedPrefix);
}

std::unique_ptr<Transport> OpenSimulatedTransport(const char *description) {
  const QX318_SimulatorTable *table = SimulatorTable();
  if (table == nullptr) return nullptr;
  std::array<char, 256> error{};
  SimulatedBus bus(
      table->start_bus(description + sizeof(kSimulatedPrefix) - 1, error.data(), error.size()),
      BusStopper{table});
  if (bus == nullptr) {
    SetConverterFailure(QX318_FAIL_NOT_FOUND, "%s", error.data());
    return nullptr;
  }
  std::unique_ptr<Transport> line = OpenSerialTransport(table->bus_port(bus.get()));
  if (line == nullptr) return nullptr;
  return std::make_unique<SimulatedBusTransport>(std::move(bus), std::move(line));
}

}  // namespace qx318::posix
