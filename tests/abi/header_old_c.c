/* Built as C89 with -pedantic: the header must serve hosts whose compilers
 * predate C11, with its layout checks still active. */
#include "QX318_RS485.h"

int qx318_header_old_c_uses_the_types(const HelloAnswer *hello, const ImageHeader *image) {
  return (int)hello->value1 + (int)image->row_count;
}

/* The version number compares in the preprocessor, in every language mode. */
#if QX318_RS485_VERSION_NUMBER < QX318_RS485_VERSION_NUMBER_OF(1, 0, 0, 1)
#error "QX318_RS485_VERSION_NUMBER does not compare in #if"
#endif
