/*
 * The entry of the simulator library (libqx318-simulator.so): a bus of
 * simulated devices served by a thread of the calling process. The library
 * QX318_RS485 loads it when a port description "simulate:ADDRESSES" is
 * opened and reaches the bus through the converter like any other port, so
 * that the library itself carries no simulator. Nothing else needs this
 * header.
 */
#ifndef QX318_SIMULATOR_H
#define QX318_SIMULATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a library built against this header fills in interface_version with;
 * a loader refuses a table of another version. */
#define QX318_SIMULATOR_INTERFACE_VERSION 1u

/* The name of the one function the simulator library exports. */
#define QX318_SIMULATOR_ENTRY_NAME "QX318_SimulatorInterface"

typedef struct QX318_SimulatedBus QX318_SimulatedBus;

typedef struct QX318_SimulatorTable {
  uint32_t interface_version; /* QX318_SIMULATOR_INTERFACE_VERSION */
  /* Starts a bus of devices at addresses ("1,3", "1-4,7": 0-31, ranges
   * rising, none twice) with the simulator's defaults, and the thread that
   * serves it. Null when addresses is not such a list or the bus could not
   * start; then error (error_size bytes, never 0) holds why, NUL-terminated.
   * Blocks only to create the bus. Any thread. */
  QX318_SimulatedBus *(*start_bus)(const char *addresses, char *error, uint32_t error_size);
  /* The description the converter opens to reach the bus (a
   * pseudo-terminal's path on POSIX systems); valid until stop_bus. */
  const char *(*bus_port)(const QX318_SimulatedBus *bus);
  /* Stops the serving thread and releases the bus (null: nothing). Close the
   * port opened on it first; blocks until the thread has ended. */
  void (*stop_bus)(QX318_SimulatedBus *bus);
} QX318_SimulatorTable;

/* The table; the same for every call. */
typedef const QX318_SimulatorTable *(*QX318_SimulatorEntry)(void);

#ifdef __cplusplus
}
#endif

#endif /* QX318_SIMULATOR_H */
