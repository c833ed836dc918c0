/*
 * Asks the engine bridge once and caches the answer in a function-local static.
 */
#include "app/platform/physical_memory.h"

#include "bridge/vorn_engine_bridge.h"

quint64 installedPhysicalMemory() {
  static const quint64 bytes = static_cast<quint64>(VornEngineBridge::installedMemoryBytes());
  return bytes;
}
