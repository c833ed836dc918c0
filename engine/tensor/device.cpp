// Device information, version, streams and worker threads.
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "internal.h"
#include "kernels/isa.h"
#include "test_hooks.h"
#include "runtime_compat.h"

namespace nd {
namespace {

constexpr size_t kGiB = size_t{1} << 30;

std::optional<uint64_t> read_number(const std::filesystem::path& p, int base = 10) {
  std::ifstream in(p);
  std::string s;
  if (!(in >> s) || s.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const uint64_t v = std::stoull(s, &used, base);
    if (used != s.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Installed memory: the online memory blocks, else the kernel's total
// rounded up to a whole GiB (the kernel reports less than is installed).
size_t installed_memory() {
  namespace fs = std::filesystem;
  const fs::path root = "/sys/devices/system/memory";
  std::error_code ec;
  if (auto block = read_number(root / "block_size_bytes", 16); block && *block > 0) {
    size_t online = 0;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("memory", 0) != 0 || name.size() <= 6 ||
          name.find_first_not_of("0123456789", 6) != std::string::npos) {
        continue;
      }
      if (auto state = read_number(entry.path() / "online"); state && *state == 1) ++online;
    }
    if (online > 0) return online * *block;
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const size_t total = static_cast<size_t>(info.totalram) * info.mem_unit;
    return (total + kGiB - 1) / kGiB * kGiB;
  }
  return 0;
}

// A cgroup memory limit lowers what the process may use.
std::optional<size_t> cgroup_limit() {
  if (auto v = read_number("/sys/fs/cgroup/memory.max")) return *v;
  if (auto v = read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes"); v && *v < (size_t{1} << 60)) return *v;
  return std::nullopt;
}

std::string cpu_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "CPU";
}

DeviceInfo probe() {
  DeviceInfo info;
  size_t memory = installed_memory();
  if (auto limit = cgroup_limit(); limit && *limit < memory) memory = *limit;
  info["memory_size"] = memory;
  info["max_recommended_working_set_size"] = memory / 4 * 3;
  info["architecture"] = std::string("x86_64-") + kernels::isa_name(kernels::cpu_isa());
  info["device_name"] = cpu_name();
  return info;
}

struct DeviceState {
  std::mutex mutex;
  std::optional<DeviceInfo> probed;
  std::optional<DeviceInfo> override_info;
  std::optional<std::string> version_override;
};

DeviceState& state() {
  static DeviceState* s = new DeviceState();
  return *s;
}

std::atomic<int>& thread_count() {
  static std::atomic<int> n{0};
  return n;
}

// Process-wide like the limits; bridges on several threads set it at once.
struct DefaultStream {
  std::mutex mutex;
  Stream stream;
};

DefaultStream& default_stream_state() {
  static DefaultStream* s = new DefaultStream();
  return *s;
}

}  // namespace

namespace gpu {

const DeviceInfo& device_info(int) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.override_info) return *s.override_info;
  if (!s.probed) s.probed = probe();
  return *s.probed;
}

void set_device_info_override(std::optional<DeviceInfo> info) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.override_info = std::move(info);
}

}  // namespace gpu

std::string version() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.version_override) return *s.version_override;
  // The operation contract this library implements.
  return "0.31.2";
}

void set_version_override(std::optional<std::string> v) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.version_override = std::move(v);
}

Stream new_stream(Device d) {
  Stream s;
  s.device = d;
  return s;
}
void set_default_stream(Stream s) {
  auto& d = default_stream_state();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.stream = s;
}
void set_default_device(Device) {}
Stream default_stream() {
  auto& d = default_stream_state();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.stream;
}

int num_threads() { return detail::threads(); }

void set_num_threads(int n) { thread_count().store(n > 0 ? n : 0); }

namespace detail {

int parse_thread_count(const char* text) {
  if (!text) return 0;
  std::string_view s(text);
  s = s.substr(0, s.find(','));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  int n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return 0;
  return n;
}

namespace {

// The CPUs this process may run on, else the machine's.
int available_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? int(h) : 1;
}

}  // namespace

int threads() {
  int n = thread_count().load(std::memory_order_relaxed);
  if (n > 0) return n;
  static const int initial = [] {
    const int asked = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
    return asked > 0 ? asked : available_cpus();
  }();
  return initial;
}

}  // namespace detail
}  // namespace nd
