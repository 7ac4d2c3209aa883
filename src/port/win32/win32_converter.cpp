// The converter on Windows: the converter's driver library. The handle the
// library hands out is a block of its own, allocated at open and freed at
// close, that holds the driver library's reference and calls, the driver's
// handle and the port's record; every operation unwraps it and hands the
// call to the driver unchanged: what the calls do with the line, the queues
// and the time-outs is the driver's. Keeping all of a port's state in its
// block needs neither a table of ports nor a lock.
#include <cstring>
#include <memory>
#include <new>

#include "diagnostics/failure.h"
#include "port/converter.h"
#include "port/win32/ftd2xx_library.h"

namespace qx318 {
namespace {

// Marks a live block, so that a handle the library never handed out (or one
// closed, while its memory is not reused) is refused rather than followed.
// It is no guarantee: a handle must not be used after its close.
constexpr uint32_t kLiveBlock = 0x51583138u;  // "QX18"

struct OpenConverter {
  uint32_t signature = kLiveBlock;
  win32::DriverLibrary driver;
  PortHandle device = QX318_INVALID_PORT;
  PortRecord record;
};

// The block lives in the platform's heap (LocalAlloc); this owner destroys
// and frees it on every path that does not hand it out.
struct BlockRelease {
  void operator()(OpenConverter *block) const {
    block->signature = 0;
    block->~OpenConverter();
    ReleaseZeroed(block);
  }
};
using OwnedBlock = std::unique_ptr<OpenConverter, BlockRelease>;

OwnedBlock NewBlock() {
  void *memory = AllocateZeroed(sizeof(OpenConverter));
  if (memory == nullptr) return nullptr;
  return OwnedBlock(new (memory) OpenConverter);
}

OpenConverter *Unwrap(PortHandle port) {
  auto *block = static_cast<OpenConverter *>(port);
  if (port != nullptr && port != QX318_INVALID_PORT && block->signature == kLiveBlock) return block;
  SetConverterFailure(QX318_FAIL_INVALID_HANDLE, "the handle is no port this library has open");
  return nullptr;
}

// "simulate:" names a bus of simulated devices, which this DLL cannot serve
// yet; it never goes to the driver as a converter's description.
bool RefuseSimulatedBus(const char *description) {
  static constexpr char kPrefix[] = "simulate:";
  if (description == nullptr || std::strncmp(description, kPrefix, sizeof kPrefix - 1) != 0) {
    return false;
  }
  SetConverterFailure(QX318_FAIL_NOT_FOUND,
                      "a simulated bus (\"simulate:\") needs the simulator library "
                      "QX318_Simulator.dll, which the Windows download does not carry yet");
  return true;
}

PortHandle Win32CreateFile(const char *description, uint32_t access, uint32_t share, void *security,
                           uint32_t creation, uint32_t flags, void *template_file) {
  if (RefuseSimulatedBus(description)) return QX318_INVALID_PORT;
  OwnedBlock block = NewBlock();
  if (block == nullptr) {
    SetConverterFailure(QX318_FAIL_NO_MEMORY, "no memory for the port's record");
    return QX318_INVALID_PORT;
  }
  if (!block->driver.Load()) return QX318_INVALID_PORT;
  block->device = block->driver.Calls().FT_W32_CreateFile(description, access, share, security,
                                                          creation, flags, template_file);
  if (block->device == QX318_INVALID_PORT) return QX318_INVALID_PORT;
  return block.release();
}

// The driver's handle is closed before its library is let go.
Bool32 Win32CloseHandle(PortHandle port) {
  OpenConverter *block = Unwrap(port);
  if (block == nullptr) return 0;
  const OwnedBlock owned(block);
  return block->driver.Calls().FT_W32_CloseHandle(block->device);
}

// Each operation but open and close: the driver's call on the block's
// handle, or a refusal of a handle that is no live block.
template <typename Call, typename... Arguments>
Bool32 Forward(PortHandle port, Call win32::DriverCalls::*call, Arguments... arguments) {
  OpenConverter *block = Unwrap(port);
  if (block == nullptr) return 0;
  return (block->driver.Calls().*call)(block->device, arguments...);
}

// A refused read or write moved nothing.
Bool32 Win32ReadFile(PortHandle port, void *buffer, uint32_t count, uint32_t *transferred,
                     void *overlapped) {
  if (transferred != nullptr) *transferred = 0;
  return Forward(port, &win32::DriverCalls::FT_W32_ReadFile, buffer, count, transferred,
                 overlapped);
}

Bool32 Win32WriteFile(PortHandle port, const void *buffer, uint32_t count, uint32_t *transferred,
                      void *overlapped) {
  if (transferred != nullptr) *transferred = 0;
  return Forward(port, &win32::DriverCalls::FT_W32_WriteFile, buffer, count, transferred,
                 overlapped);
}

Bool32 Win32GetCommState(PortHandle port, Dcb *dcb) {
  return Forward(port, &win32::DriverCalls::FT_W32_GetCommState, dcb);
}

Bool32 Win32SetCommState(PortHandle port, Dcb *dcb) {
  return Forward(port, &win32::DriverCalls::FT_W32_SetCommState, dcb);
}

Bool32 Win32SetCommTimeouts(PortHandle port, CommTimeouts *timeouts) {
  return Forward(port, &win32::DriverCalls::FT_W32_SetCommTimeouts, timeouts);
}

Bool32 Win32SetupComm(PortHandle port, uint32_t in_queue, uint32_t out_queue) {
  return Forward(port, &win32::DriverCalls::FT_W32_SetupComm, in_queue, out_queue);
}

Bool32 Win32PurgeComm(PortHandle port, uint32_t flags) {
  return Forward(port, &win32::DriverCalls::FT_W32_PurgeComm, flags);
}

Bool32 Win32SetCommMask(PortHandle port, uint32_t mask) {
  return Forward(port, &win32::DriverCalls::FT_W32_SetCommMask, mask);
}

// The converter switches the transceiver's direction by itself.
Bool32 Win32SetDirectionControl(PortHandle port, const PortOptions *options) {
  if (Unwrap(port) == nullptr || options == nullptr) return 0;
  if (options->direction == DirectionControl::kAsItIs) return 1;
  SetConverterFailure(QX318_FAIL_LINE_SETTINGS,
                      "the converter switches the RS-485 direction itself: rs485 options are for "
                      "serial ports on Linux");
  return 0;
}

Bool32 Win32GetPortRecord(PortHandle port, PortRecord *record) {
  const OpenConverter *block = Unwrap(port);
  if (block == nullptr || record == nullptr) return 0;
  *record = block->record;
  return 1;
}

Bool32 Win32SetPortRecord(PortHandle port, const PortRecord *record) {
  OpenConverter *block = Unwrap(port);
  if (block == nullptr || record == nullptr) return 0;
  block->record = *record;
  return 1;
}

constexpr ConverterBackend kWin32Converter{
    Win32CreateFile,      Win32CloseHandle,         Win32ReadFile,
    Win32WriteFile,       Win32GetCommState,        Win32SetCommState,
    Win32SetCommTimeouts, Win32SetupComm,           Win32PurgeComm,
    Win32SetCommMask,     Win32SetDirectionControl, Win32GetPortRecord,
    Win32SetPortRecord,
};

}  // namespace

const ConverterBackend &Converter() { return kWin32Converter; }

}  // namespace qx318
