// Installed physical memory, as the engine's device information measures it
// (the online memory blocks, not the kernel's smaller usable total).
#pragma once

#include <QString>
#include <QtGlobal>

// Bytes of installed memory; read once and kept for the process.
quint64 installedPhysicalMemory();

// The 16 GiB gate of generation and download: memory >> 34 is not zero.
inline bool meetsMemoryRequirement(quint64 bytes) { return (bytes >> 34) != 0; }
// What generation and the download say when the gate stops them.
inline QString memoryRequirementMessage() { return QStringLiteral("Pictorel requires at least 16 GB of memory."); }
