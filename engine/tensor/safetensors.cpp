// Safetensors files: a little-endian u64 header length N, N bytes of JSON
// header, then the tensor data. Reading maps the file and hands out views;
// every header field is checked because adapter files come from anywhere.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "internal.h"
#include "json.h"

namespace nd {

namespace {

constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;
constexpr size_t kMaxDims = 64;
constexpr const char* kMetadataKey = "__metadata__";

struct DtypeName {
  Dtype dtype;
  const char* name;
};
constexpr DtypeName kDtypeNames[] = {
    {Dtype::bool_, "BOOL"},  {Dtype::uint8, "U8"},    {Dtype::int8, "I8"},       {Dtype::int16, "I16"},
    {Dtype::uint16, "U16"},  {Dtype::float16, "F16"}, {Dtype::bfloat16, "BF16"}, {Dtype::int32, "I32"},
    {Dtype::uint32, "U32"},  {Dtype::float32, "F32"}, {Dtype::float64, "F64"},   {Dtype::int64, "I64"},
    {Dtype::uint64, "U64"},
};

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

[[noreturn]] void bad_file(const std::string& name, const std::string& why) {
  throw std::runtime_error("invalid safetensors file " + name + ": " + why);
}

struct Entry {
  std::string name;
  Dtype dtype = Dtype::uint8;
  Shape shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

std::string quote_name(const std::string& s) { return json::quote(s); }

Entry read_entry(json::Reader& r, std::string name, const std::string& file) {
  Entry e;
  e.name = std::move(name);
  bool has_dtype = false, has_shape = false, has_offsets = false;
  r.begin_object();
  std::string field;
  while (r.next_member(field)) {
    if (field == "dtype") {
      if (has_dtype) bad_file(file, "tensor " + quote_name(e.name) + " repeats \"dtype\"");
      has_dtype = true;
      const std::string d = r.read_string();
      const auto t = dtype_from_safetensors_name(d);
      if (!t) bad_file(file, "tensor " + quote_name(e.name) + " has unknown dtype " + quote_name(d));
      e.dtype = *t;
    } else if (field == "shape") {
      if (has_shape) bad_file(file, "tensor " + quote_name(e.name) + " repeats \"shape\"");
      has_shape = true;
      r.begin_array();
      while (r.next_element()) {
        if (e.shape.size() == kMaxDims) {
          bad_file(file, "tensor " + quote_name(e.name) + " has more than " + std::to_string(kMaxDims) + " dimensions");
        }
        const uint64_t d = r.read_uint();
        if (d > static_cast<uint64_t>(INT64_MAX)) bad_file(file, "tensor " + quote_name(e.name) + " has a dimension too large");
        e.shape.push_back(static_cast<int64_t>(d));
      }
    } else if (field == "data_offsets") {
      if (has_offsets) bad_file(file, "tensor " + quote_name(e.name) + " repeats \"data_offsets\"");
      has_offsets = true;
      uint64_t v[2];
      r.begin_array();
      for (uint64_t& x : v) {
        if (!r.next_element()) bad_file(file, "tensor " + quote_name(e.name) + " needs two data_offsets");
        x = r.read_uint();
      }
      if (r.next_element()) bad_file(file, "tensor " + quote_name(e.name) + " needs two data_offsets");
      e.begin = v[0];
      e.end = v[1];
    } else {
      r.skip_value();  // fields of other writers are allowed but must be JSON
    }
  }
  if (!has_dtype) bad_file(file, "tensor " + quote_name(e.name) + " lacks \"dtype\"");
  if (!has_shape) bad_file(file, "tensor " + quote_name(e.name) + " lacks \"shape\"");
  if (!has_offsets) bad_file(file, "tensor " + quote_name(e.name) + " lacks \"data_offsets\"");
  return e;
}

std::vector<Entry> read_header(std::string_view text, SafetensorsMetadata& metadata, const std::string& file) {
  std::vector<Entry> entries;
  try {
    json::Reader r(text);
    if (r.peek_kind() != '{') bad_file(file, "header is not a JSON object");
    r.begin_object();
    std::string key;
    bool has_metadata = false;
    while (r.next_member(key)) {
      if (key == kMetadataKey) {
        if (has_metadata) bad_file(file, "header repeats \"__metadata__\"");
        has_metadata = true;
        if (r.peek_kind() != '{') bad_file(file, "\"__metadata__\" is not an object");
        r.begin_object();
        std::string k;
        while (r.next_member(k)) {
          if (r.peek_kind() != '"') bad_file(file, "metadata value of " + quote_name(k) + " is not a string");
          std::string v = r.read_string();
          if (!metadata.emplace(k, std::move(v)).second) bad_file(file, "metadata repeats key " + quote_name(k));
        }
        continue;
      }
      if (r.peek_kind() != '{') bad_file(file, "entry " + quote_name(key) + " is not an object");
      entries.push_back(read_entry(r, key, file));
    }
    r.finish();
  } catch (const json::ParseError& e) {
    bad_file(file, std::string("malformed header: ") + e.what());
  }
  return entries;
}

void check_entries(std::vector<Entry>& entries, uint64_t data_bytes, const std::string& file) {
  for (const Entry& e : entries) {
    const std::string what = "tensor " + quote_name(e.name);
    if (e.begin > e.end) bad_file(file, what + " has data_offsets in reverse order");
    if (e.end > data_bytes) {
      bad_file(file, what + " data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                         "] lie outside the " + std::to_string(data_bytes) + "-byte data area");
    }
    uint64_t bytes = size_of(e.dtype);
    for (int64_t d : e.shape) {
      if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(d), &bytes)) {
        bad_file(file, what + " shape " + shape_to_string(e.shape) + " is too large");
      }
    }
    // A zero dimension makes the byte count 0 whatever the others hold; the
    // strides still span them.
    try {
      shape_size(e.shape);
    } catch (const std::invalid_argument&) {
      bad_file(file, what + " shape " + shape_to_string(e.shape) + " is too large");
    }
    if (bytes != e.end - e.begin) {
      bad_file(file, what + " of dtype " + safetensors_dtype_name(e.dtype) + " and shape " +
                         shape_to_string(e.shape) + " needs " + std::to_string(bytes) + " bytes but its data_offsets span " +
                         std::to_string(e.end - e.begin));
    }
  }

  std::vector<const Entry*> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(&e);

  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i]->name == order[i - 1]->name) bad_file(file, "tensor name " + quote_name(order[i]->name) + " occurs twice");
  }

  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  const Entry* last = nullptr;  // the non-empty range reaching furthest so far
  for (const Entry* e : order) {
    if (e->begin == e->end) continue;
    if (last && e->begin < last->end) {
      bad_file(file, "data of tensors " + quote_name(last->name) + " and " + quote_name(e->name) + " overlap");
    }
    if (!last || e->end > last->end) last = e;
  }
}

void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Writes the elements of `a` in row-major order.
void write_array(int fd, const array& a) {
  if (a.nbytes() == 0) return;
  if (a.is_contiguous()) {
    write_all(fd, a.raw(), a.nbytes());
    return;
  }
  const size_t item = a.itemsize();
  const size_t per_chunk = std::max<size_t>(1, (size_t{1} << 20) / item);
  std::vector<char> chunk(per_chunk * item);
  const char* base = static_cast<const char*>(a.raw());
  detail::StridedCursor cur(a.shape(), a.strides());
  size_t left = a.size();
  while (left > 0) {
    const size_t n = std::min(left, per_chunk);
    for (size_t i = 0; i < n; ++i, cur.next()) {
      std::memcpy(chunk.data() + i * item, base + cur.offset() * static_cast<int64_t>(item), item);
    }
    write_all(fd, chunk.data(), n * item);
    left -= n;
  }
}

// A temporary file next to the target; removed unless renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(path.c_str());
  }
};

// Header length, header and data to a temporary file, flushed to disk, then
// renamed over `path`: readers see the old file or the complete new one.
void write_file_atomically(const std::string& path, const std::string& header,
                           const std::vector<const SafetensorsTensors::value_type*>& order) {
  TempFile tmp{path + ".XXXXXX"};
  tmp.fd = ::mkostemp(tmp.path.data(), O_CLOEXEC);
  if (tmp.fd < 0) {
    tmp.renamed = true;  // nothing was created
    throw std::runtime_error(errno_text());
  }
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(header.size()) >> (8 * i));
  write_all(tmp.fd, len, 8);
  write_all(tmp.fd, header.data(), header.size());
  for (const auto* kv : order) write_array(tmp.fd, kv->second);
  if (::fchmod(tmp.fd, 0644) != 0 || ::fsync(tmp.fd) != 0) throw std::runtime_error(errno_text());
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) throw std::runtime_error(errno_text());
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) throw std::runtime_error(errno_text());
  tmp.renamed = true;
  // Make the rename itself durable.
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

const char* safetensors_dtype_name(Dtype t) {
  for (const auto& d : kDtypeNames) {
    if (d.dtype == t) return d.name;
  }
  throw std::invalid_argument("safetensors_dtype_name: unknown dtype");
}

std::optional<Dtype> dtype_from_safetensors_name(const std::string& name) {
  for (const auto& d : kDtypeNames) {
    if (name == d.name) return d.dtype;
  }
  return std::nullopt;
}

std::pair<SafetensorsTensors, SafetensorsMetadata> parse_safetensors(const void* data, size_t size,
                                                                     std::shared_ptr<void> keepalive,
                                                                     const std::string& name) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < 8) bad_file(name, "file is shorter than the 8-byte header length");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[i];
  if (n > kMaxHeaderBytes) {
    bad_file(name, "header length " + std::to_string(n) + " exceeds the limit of " + std::to_string(kMaxHeaderBytes));
  }
  if (n > size - 8) {
    bad_file(name, "header length " + std::to_string(n) + " runs past the end of the file (" + std::to_string(size) +
                       " bytes)");
  }

  SafetensorsMetadata metadata;
  std::vector<Entry> entries =
      read_header(std::string_view(reinterpret_cast<const char*>(bytes + 8), static_cast<size_t>(n)), metadata, name);
  check_entries(entries, size - 8 - n, name);

  const unsigned char* base = bytes + 8 + n;
  SafetensorsTensors tensors;
  tensors.reserve(entries.size());
  for (Entry& e : entries) {
    const unsigned char* p = base + e.begin;
    const size_t bytes_n = static_cast<size_t>(e.end - e.begin);
    array a;
    if (reinterpret_cast<uintptr_t>(p) % size_of(e.dtype) != 0) {
      // Misaligned for its element type: reading in place would be undefined.
      a = array::from_bytes(p, e.shape, e.dtype);
    } else {
      Strides strides = row_major_strides(e.shape);
      a = array(Buffer::external(const_cast<unsigned char*>(p), bytes_n, keepalive), std::move(e.shape),
                std::move(strides), 0, e.dtype);
    }
    tensors.emplace(std::move(e.name), std::move(a));
  }
  return {std::move(tensors), std::move(metadata)};
}

// The tensors are views of a private read-only mapping, so the file must not
// change while any of them lives. Replacing it by rename is safe (the mapping
// keeps the old inode); truncating it in place makes the next read of a lost
// page raise SIGBUS, which ends the process. That signal is deliberately not
// caught: it can arrive on any worker thread in the middle of an operation,
// and no handler can unwind the C++ frames and thread-team runs above it
// soundly.
// Every writer of these files therefore replaces them whole: save_safetensors
// renames a finished temporary file into place, and the model download
// stages a new folder and renames it over the old one.
std::pair<SafetensorsTensors, SafetensorsMetadata> load_safetensors(const std::string& path) {
  // Non-blocking so that a FIFO cannot stall the open; only regular files
  // pass the check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open safetensors file " + path + ": " + errno_text());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    throw std::runtime_error("cannot examine safetensors file " + path + ": " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    bad_file(path, "not a regular file");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    bad_file(path, "file is shorter than the 8-byte header length");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const std::string map_error = map == MAP_FAILED ? errno_text() : std::string();
  ::close(fd);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map safetensors file " + path + ": " + map_error);
  std::shared_ptr<void> mapping(map, [size](void* p) { ::munmap(p, size); });
  return parse_safetensors(map, size, std::move(mapping), path);
}

void save_safetensors(const std::string& path, const SafetensorsTensors& tensors,
                      const SafetensorsMetadata& metadata) {
  std::vector<const SafetensorsTensors::value_type*> order;
  order.reserve(tensors.size());
  for (const auto& kv : tensors) {
    if (!kv.second.valid()) throw std::invalid_argument("save_safetensors: tensor " + quote_name(kv.first) + " is empty");
    if (!json::valid_utf8(kv.first)) throw std::invalid_argument("save_safetensors: a tensor name is not UTF-8");
    if (kv.first == kMetadataKey) throw std::invalid_argument("save_safetensors: reserved tensor name __metadata__");
    order.push_back(&kv);
  }
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<const SafetensorsMetadata::value_type*> meta;
  for (const auto& kv : metadata) {
    if (!json::valid_utf8(kv.first) || !json::valid_utf8(kv.second)) {
      throw std::invalid_argument("save_safetensors: metadata is not UTF-8");
    }
    meta.push_back(&kv);
  }
  std::sort(meta.begin(), meta.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::string header = "{";
  if (!meta.empty()) {
    header += json::quote(kMetadataKey) + ":{";
    for (size_t i = 0; i < meta.size(); ++i) {
      if (i) header += ',';
      header += json::quote(meta[i]->first) + ":" + json::quote(meta[i]->second);
    }
    header += '}';
  }
  uint64_t offset = 0;
  for (const auto* kv : order) {
    const array& a = kv->second;
    if (header.size() > 1) header += ',';
    header += json::quote(kv->first) + ":{\"dtype\":\"" + safetensors_dtype_name(a.dtype()) + "\",\"shape\":[";
    for (int i = 0; i < a.ndim(); ++i) {
      if (i) header += ',';
      header += std::to_string(a.shape()[i]);
    }
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + a.nbytes()) + "]}";
    offset += a.nbytes();
  }
  header += '}';
  header.append((8 - (8 + header.size()) % 8) % 8, ' ');  // data starts 8-byte aligned

  try {
    write_file_atomically(path, header, order);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot write safetensors file " + path + ": " + e.what());
  }
}

}  // namespace nd
