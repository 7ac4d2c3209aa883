// The converter's driver library, FTD2XX.dll, loaded when a port is opened
// rather than when this DLL is, so that the DLL loads (and says what is
// missing) on a machine without the driver. Each open port holds its own
// reference to the library and its ten resolved calls, and lets go of both
// when it closes: nothing here is shared between ports, so nothing needs a
// lock. The records are the Win32 DCB and COMMTIMEOUTS byte for byte, the
// integers are 32 bits wide (DWORD), and handles and pointers are
// pointer-sized, so the same declarations serve 32- and 64-bit Windows.
#pragma once

#include <cstdint>

#include "port/converter.h"

namespace qx318::win32 {

// The ten Win32-compatible calls, named as FTD2XX.def names them (without
// the argument sizes of 32-bit names).
struct DriverCalls {
  PortHandle(__stdcall *FT_W32_CreateFile)(const char *description, uint32_t access, uint32_t share,
                                           void *security, uint32_t creation, uint32_t flags,
                                           void *template_file);
  Bool32(__stdcall *FT_W32_CloseHandle)(PortHandle port);
  Bool32(__stdcall *FT_W32_ReadFile)(PortHandle port, void *buffer, uint32_t count,
                                     uint32_t *transferred, void *overlapped);
  Bool32(__stdcall *FT_W32_WriteFile)(PortHandle port, const void *buffer, uint32_t count,
                                      uint32_t *transferred, void *overlapped);
  Bool32(__stdcall *FT_W32_GetCommState)(PortHandle port, Dcb *dcb);
  Bool32(__stdcall *FT_W32_SetCommState)(PortHandle port, Dcb *dcb);
  Bool32(__stdcall *FT_W32_SetCommTimeouts)(PortHandle port, CommTimeouts *timeouts);
  Bool32(__stdcall *FT_W32_SetupComm)(PortHandle port, uint32_t in_queue, uint32_t out_queue);
  Bool32(__stdcall *FT_W32_PurgeComm)(PortHandle port, uint32_t flags);
  Bool32(__stdcall *FT_W32_SetCommMask)(PortHandle port, uint32_t mask);
};

inline constexpr const char *kDriverMissing =
    "the converter's driver library FTD2XX.dll is not installed (or not of this program's "
    "architecture)";

// One reference to the loaded driver library and its calls.
class DriverLibrary {
 public:
  DriverLibrary() = default;
  ~DriverLibrary();
  DriverLibrary(const DriverLibrary &) = delete;
  DriverLibrary &operator=(const DriverLibrary &) = delete;

  // Loads the library (from the system's search path, else from the folder
  // of this DLL, where installers of programs often put it) and resolves the
  // ten calls: by ordinal in a 32-bit process, by name in a 64-bit one.
  // False, with the reason recorded (SetConverterFailure,
  // QX318_FAIL_NOT_FOUND), when the library or one of its calls is missing.
  bool Load();

  const DriverCalls &Calls() const { return calls_; }

 private:
  void *module_ = nullptr;  // HMODULE
  DriverCalls calls_{};
};

}  // namespace qx318::win32
