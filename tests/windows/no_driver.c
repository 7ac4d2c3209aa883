/* A program on a machine without the converter's driver: it sits in a
 * folder of its own with the DLL and nothing else, linked through the
 * import library, so that it would not even start if the DLL needed
 * FTD2XX.dll at load. The DLL loads, tells its version, and opening a
 * converter by its description fails with the reason that names the missing
 * driver library, and a simulated bus is refused with a reason that names the
 * simulator library it needs; the driver is not in the process before or
 * after. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "QX318_RS485.h"

static int Check(int condition, const char *what) {
  if (!condition) fprintf(stderr, "failed: %s\n", what);
  return condition;
}

int main(void) {
  static const char kMissingDriver[] =
      "the converter's driver library FTD2XX.dll is not installed (or not of this program's "
      "architecture)";
  PortHandle port = NULL;
  const char *detail = NULL;
  int ok = 1;
  ok &= Check(GetModuleHandleA("FTD2XX.dll") == NULL, "FTD2XX.dll is not loaded with the DLL");
  ok &= Check(strcmp(QX318_GetLibraryVersion(NULL), QX318_RS485_VERSION_STRING) == 0,
              "the DLL tells its version");
  ok &= Check(QX318_OpenPort("USB <-> Serial Cable", 115200, &port) == 0, "the open fails");
  ok &= Check(port == NULL, "a failed open stores no handle");
  ok &= Check(QX318_GetLastFailure() == QX318_FAIL_NOT_FOUND, "the reason is QX318_FAIL_NOT_FOUND");
  detail = QX318_GetLastFailureDetail();
  if (!Check(strcmp(detail, kMissingDriver) == 0, "the detail names the missing driver")) {
    fprintf(stderr, "  detail: \"%s\"\n", detail);
    ok = 0;
  }
  ok &= Check(QX318_OpenPort("simulate:1", 115200, &port) == 0, "a simulated bus is not offered");
  ok &= Check(QX318_GetLastFailure() == QX318_FAIL_NOT_FOUND, "its reason is QX318_FAIL_NOT_FOUND");
  ok &= Check(strstr(QX318_GetLastFailureDetail(), "QX318_Simulator.dll") != NULL,
              "its detail names the simulator library");
  ok &= Check(GetModuleHandleA("FTD2XX.dll") == NULL, "nothing of the driver stays loaded");
  if (ok) printf("no driver: %s\n", detail);
  return ok ? 0 : 1;
}
