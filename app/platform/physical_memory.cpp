#include "app/platform/physical_memory.h"

#include "tensor/tensor.h"

#include <variant>

quint64 installedPhysicalMemory() {
  static const quint64 bytes = [] {
    const nd::DeviceInfo& info = nd::gpu::device_info();
    const auto found = info.find("memory_size");
    if (found == info.end()) return quint64{0};
    const size_t* value = std::get_if<size_t>(&found->second);
    return value ? static_cast<quint64>(*value) : quint64{0};
  }();
  return bytes;
}
