/* What a C caller reads from the same simulated device as nuget_consumer.cs,
 * in the same lines: the library's release, the device's hello answer and
 * one parameter.
 *
 * Usage: nuget_c_reference PORT ADDRESS PARAMETER GROUPS */
#include <stdio.h>
#include <stdlib.h>

#include "QX318_RS485.h"

enum { kBaudRate = 115200 };

static int Fail(const char *call) {
  const int32_t reason = QX318_GetLastFailure();
  fprintf(stderr, "%s failed: %d (%s): %s\n", call, (int)reason, QX318_FailureText(reason),
          QX318_GetLastFailureDetail());
  return 1;
}

static int ReadDevice(PortHandle port, int32_t address, ParameterCode code) {
  HelloAnswer hello;
  if (!QX318_HelloCmd(port, address, &hello)) return Fail("QX318_HelloCmd");
  printf("hello %u %u %u %u %u %u %u\n", (unsigned)hello.value1, (unsigned)hello.value2,
         (unsigned)hello.value3, (unsigned)hello.value4, (unsigned)hello.value5,
         (unsigned)hello.value6, (unsigned)hello.value7);
  uint16_t value = 0;
  if (!QX318_ReadParameter(port, address, code, &value)) return Fail("QX318_ReadParameter");
  printf("parameter 0x%04x %u\n", (unsigned)code, (unsigned)value);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: nuget_c_reference PORT ADDRESS PARAMETER GROUPS\n");
    return 2;
  }
  const int32_t address = atoi(argv[2]);
  const ParameterCode code = (ParameterCode)((atoi(argv[4]) << 8) | atoi(argv[3]));
  uint32_t number = 0;
  printf("library %s\n", QX318_GetLibraryVersion(&number));

  PortHandle port;
  if (!QX318_OpenPort(argv[1], kBaudRate, &port)) return Fail("QX318_OpenPort");
  const int status = ReadDevice(port, address, code);
  QX318_ClosePort(port);
  return status;
}
