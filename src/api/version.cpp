// The release of the library that runs. The build passes the project's one
// version (CMakeLists.txt) in QX318_BUILD_VERSION_*; the header's macros must
// say the same, so that a header and a library of one release agree.
#include <cstdint>

#include "QX318_RS485.h"

#if !defined(QX318_BUILD_VERSION_MAJOR) || !defined(QX318_BUILD_VERSION_MINOR) || \
    !defined(QX318_BUILD_VERSION_PATCH) || !defined(QX318_BUILD_VERSION_BUILD) || \
    !defined(QX318_BUILD_VERSION_STRING)
#error "The build defines QX318_BUILD_VERSION_* from the project's version"
#endif

namespace {

constexpr uint32_t kBuiltVersion =
    QX318_RS485_VERSION_NUMBER_OF(QX318_BUILD_VERSION_MAJOR, QX318_BUILD_VERSION_MINOR,
                                  QX318_BUILD_VERSION_PATCH, QX318_BUILD_VERSION_BUILD);

static_assert(kBuiltVersion == QX318_RS485_VERSION_NUMBER,
              "QX318_RS485_VERSION_MAJOR/MINOR/PATCH/BUILD in QX318_RS485.h differ from the "
              "project's version in CMakeLists.txt");
static_assert(QX318_BUILD_VERSION_MAJOR <= 0xFF && QX318_BUILD_VERSION_MINOR <= 0xFF &&
                  QX318_BUILD_VERSION_PATCH <= 0xFF && QX318_BUILD_VERSION_BUILD <= 0xFF,
              "each part of the version must fit in the byte the number gives it");

constexpr bool SameText(const char *a, const char *b) {
  for (; *a != '\0' || *b != '\0'; ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}
static_assert(SameText(QX318_BUILD_VERSION_STRING, QX318_RS485_VERSION_STRING),
              "QX318_RS485_VERSION_STRING in QX318_RS485.h differs from the project's version");

}  // namespace

// Reads nothing per thread and records no reason: the last failure of the
// calling thread stays what it was.
extern "C" QX318_API const char *QX318_CALL QX318_GetLibraryVersion(uint32_t *number_out) {
  if (number_out != nullptr) *number_out = kBuiltVersion;
  return QX318_BUILD_VERSION_STRING;
}
