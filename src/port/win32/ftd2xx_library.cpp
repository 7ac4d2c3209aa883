#include "port/win32/ftd2xx_library.h"

#include <windows.h>

#include <cstring>

// Made from FTD2XX.def in the build tree (platform.cmake), not a file of
// the sources: hence the angle brackets.
#include <port/win32/ftd2xx_calls.h>

#include "diagnostics/failure.h"

namespace qx318::win32 {
namespace {

constexpr const char *kDriverFile = "FTD2XX.dll";

HMODULE ThisModule() {
  HMODULE self = nullptr;
  const BOOL found = GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const char *>(&ThisModule), &self);
  return found ? self : nullptr;
}

// A program loaded this DLL from its own folder (Python's ctypes, .NET) and
// put the driver beside it: the system's search path does not look there.
HMODULE LoadFromThisModulesFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(ThisModule(), path, sizeof path);
  if (length == 0 || length >= sizeof path) return nullptr;
  char *const folder_end = std::strrchr(path, '\\');
  if (folder_end == nullptr) return nullptr;
  const size_t folder_length = static_cast<size_t>(folder_end - path) + 1;
  if (folder_length + std::strlen(kDriverFile) >= sizeof path) return nullptr;
  std::memcpy(folder_end + 1, kDriverFile, std::strlen(kDriverFile) + 1);
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The 32-bit library is bound by its ordinals, the 64-bit one by its names:
// the ordinals are known for the 32-bit build only.
FARPROC Resolve(HMODULE module, const char *name, unsigned ordinal) {
#if defined(_WIN64)
  (void)ordinal;
  return GetProcAddress(module, name);
#else
  (void)name;
  return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
#endif
}

template <typename Fn>
bool Bind(HMODULE module, Fn &call, const char *name, unsigned ordinal) {
  call = reinterpret_cast<Fn>(reinterpret_cast<void *>(Resolve(module, name, ordinal)));
  if (call != nullptr) return true;
  SetConverterFailure(QX318_FAIL_NOT_FOUND,
                      "the converter's driver library FTD2XX.dll has no %s (ordinal %u): it is "
                      "not the converter's",
                      name, ordinal);
  return false;
}

// Every call of the table has its place in DriverCalls, and every place a
// call of the table: none is left unresolved.
#define QX318_COUNT_CALL(name, ordinal) +1
constexpr size_t kTableCalls = 0 QX318_FTD2XX_CALLS(QX318_COUNT_CALL);
#undef QX318_COUNT_CALL
static_assert(sizeof(DriverCalls) == kTableCalls * sizeof(void *),
              "DriverCalls and FTD2XX.def name the same calls");

}  // namespace

DriverLibrary::~DriverLibrary() {
  if (module_ != nullptr) (void)FreeLibrary(static_cast<HMODULE>(module_));
}

bool DriverLibrary::Load() {
  HMODULE module = LoadLibraryA(kDriverFile);
  if (module == nullptr) module = LoadFromThisModulesFolder();
  if (module == nullptr) {
    SetConverterFailure(QX318_FAIL_NOT_FOUND, "%s", kDriverMissing);
    return false;
  }
  module_ = module;
#define QX318_BIND_CALL(name, ordinal) \
  if (!Bind(module, calls_.FT_W32_##name, "FT_W32_" #name, ordinal)) return false;
  QX318_FTD2XX_CALLS(QX318_BIND_CALL)
#undef QX318_BIND_CALL
  return true;
}

}  // namespace qx318::win32
