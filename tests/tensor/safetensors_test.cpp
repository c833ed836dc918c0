#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "paths.h"
#include "tensor.h"

namespace {

namespace fs = std::filesystem;

// A file image: little-endian header length, header, data.
std::string image(const std::string& header, const std::string& data = "") {
  std::string out(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + header + data;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bytes_of(const nd::array& a) {
  return std::string(static_cast<const char*>(a.raw()), a.nbytes());
}

// The error text of `f`, or "" when it does not throw std::runtime_error.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

const nd::Dtype kAllDtypes[] = {nd::Dtype::bool_,  nd::Dtype::uint8,   nd::Dtype::uint32, nd::Dtype::int32,
                                nd::Dtype::float16, nd::Dtype::bfloat16, nd::Dtype::float32, nd::Dtype::int8,
                                nd::Dtype::int16,  nd::Dtype::uint16,  nd::Dtype::int64,  nd::Dtype::uint64,
                                nd::Dtype::float64};

TEST(Safetensors, DtypeNamesMapBothWays) {
  for (nd::Dtype t : kAllDtypes) {
    EXPECT_EQ(nd::dtype_from_safetensors_name(nd::safetensors_dtype_name(t)), t) << nd::dtype_name(t);
  }
  EXPECT_STREQ(nd::safetensors_dtype_name(nd::bfloat16), "BF16");
  EXPECT_STREQ(nd::safetensors_dtype_name(nd::bool_), "BOOL");
  EXPECT_FALSE(nd::dtype_from_safetensors_name("F8_E4M3").has_value());
  EXPECT_FALSE(nd::dtype_from_safetensors_name("f32").has_value());
}

TEST(Safetensors, RoundTripKeepsEveryDtypeShapeByteAndMetadata) {
  vorn_test::TempDir dir;
  nd::SafetensorsTensors tensors;
  for (nd::Dtype t : kAllDtypes) {
    std::string raw(6 * nd::size_of(t), '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(t == nd::bool_ ? i % 2 : 37 * i + 11);
    tensors.emplace(std::string("t_") + nd::dtype_name(t), nd::array::from_bytes(raw.data(), {2, 3}, t));
  }
  tensors.emplace("scalar", nd::array(2.5f));
  tensors.emplace("empty", nd::array::empty({0, 4}, nd::float16));
  // A transposed view is written in row-major order of its own shape.
  nd::array base({1, 2, 3, 4, 5, 6}, {2, 3});
  tensors.emplace("transposed", nd::array(base.buffer(), {3, 2}, {1, 3}, 0, nd::float32));
  const nd::SafetensorsMetadata metadata = {{"format", "pt"}, {"quote \" and \\", "caf\xc3\xa9 \n\x01"}};

  const fs::path path = dir / "all.safetensors";
  nd::save_safetensors(path.string(), tensors, metadata);
  auto [loaded, meta] = nd::load_safetensors(path.string());

  EXPECT_EQ(meta, metadata);
  ASSERT_EQ(loaded.size(), tensors.size());
  for (const auto& [name, a] : tensors) {
    ASSERT_TRUE(loaded.count(name)) << name;
    const nd::array& b = loaded.at(name);
    EXPECT_EQ(b.dtype(), a.dtype()) << name;
    EXPECT_EQ(b.shape(), a.shape()) << name;
    EXPECT_TRUE(b.is_contiguous()) << name;
    if (name != "transposed") {
      EXPECT_EQ(bytes_of(b), bytes_of(a)) << name;
    }
  }
  EXPECT_EQ(loaded.at("transposed").to_float_vector(), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  // Layout: header padded to 8 bytes, tensors in name order, data packed.
  const std::string file = read_file(path);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[i]);
  EXPECT_EQ((8 + n) % 8, 0u);
  const std::string header = file.substr(8, n);
  EXPECT_LT(header.find("\"empty\""), header.find("\"scalar\""));
  EXPECT_LT(header.find("\"scalar\""), header.find("\"t_bfloat16\""));
  EXPECT_NE(header.find("\"empty\":{\"dtype\":\"F16\",\"shape\":[0,4],\"data_offsets\":[0,0]}"), std::string::npos);
  EXPECT_NE(header.find("\"scalar\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]}"), std::string::npos);
  size_t data_bytes = 0;
  for (const auto& kv : tensors) data_bytes += kv.second.nbytes();
  EXPECT_EQ(file.size(), 8 + n + data_bytes);

  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Safetensors, SaveReplacesAnExistingFileAndReportsFailures) {
  vorn_test::TempDir dir;
  const fs::path path = dir / "w.safetensors";
  write_file(path, "old contents");
  nd::save_safetensors(path.string(), {{"x", nd::array({1, 2}, {2})}});
  EXPECT_EQ(nd::load_safetensors(path.string()).first.at("x").to_float_vector(), (std::vector<float>{1, 2}));

  const fs::path missing = dir / "no" / "such" / "w.safetensors";
  const std::string err = error_of([&] { nd::save_safetensors(missing.string(), {{"x", nd::array(1.0f)}}); });
  EXPECT_NE(err.find(missing.string()), std::string::npos) << err;
  EXPECT_THROW(nd::save_safetensors(path.string(), {{"x", nd::array()}}), std::invalid_argument);
  EXPECT_THROW(nd::save_safetensors(path.string(), {{"__metadata__", nd::array(1.0f)}}), std::invalid_argument);
  EXPECT_THROW(nd::save_safetensors(path.string(), {{"bad\xff", nd::array(1.0f)}}), std::invalid_argument);
  EXPECT_EQ(nd::load_safetensors(path.string()).first.size(), 1u);  // untouched by the failed saves
}

// Finds the address range of the mapping of `path` in this process.
bool mapping_of(const fs::path& path, uintptr_t& lo, uintptr_t& hi) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  unsigned long a = 0, b = 0;
  const std::string want = fs::canonical(path).string();
  while (std::getline(maps, line)) {
    if (line.size() < want.size() || line.compare(line.size() - want.size(), want.size(), want) != 0) continue;
    if (std::sscanf(line.c_str(), "%lx-%lx", &a, &b) != 2) return false;
    lo = a;
    hi = b;
    return true;
  }
  return false;
}

TEST(Safetensors, LoadedTensorsAreViewsOfTheMappedFile) {
  vorn_test::TempDir dir;
  const fs::path path = dir / "big.safetensors";
  std::vector<float> values(1 << 16);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f;
  nd::save_safetensors(path.string(), {{"w", nd::array(values, {256, 256})}});

  const size_t active_before = nd::get_active_memory();
  auto loaded = nd::load_safetensors(path.string()).first;
  EXPECT_LT(nd::get_active_memory() - active_before, values.size() * 4 / 8);

  uintptr_t lo = 0, hi = 0;
  ASSERT_TRUE(mapping_of(path, lo, hi));
  const auto p = reinterpret_cast<uintptr_t>(loaded.at("w").raw());
  EXPECT_GE(p, lo);
  EXPECT_LE(p + values.size() * 4, hi);
  EXPECT_EQ(loaded.at("w").to_float_vector(), values);

  // The mapping lives as long as some array uses it.
  nd::array keep = loaded.at("w");
  loaded.clear();
  EXPECT_TRUE(mapping_of(path, lo, hi));
  EXPECT_EQ(keep.data<float>()[1000], 250.0f);
  keep = nd::array();
  EXPECT_FALSE(mapping_of(path, lo, hi));
}

// A mapped file replaced whole (as every writer here does) leaves the views
// of the old file readable: the mapping keeps the old contents.
TEST(Safetensors, ViewsSurviveTheReplacementOfTheirFile) {
  vorn_test::TempDir dir;
  const fs::path path = dir / "w.safetensors";
  std::vector<float> values(1 << 16, 1.5f);
  nd::save_safetensors(path.string(), {{"w", nd::array(values, {256, 256})}});
  const nd::array old = nd::load_safetensors(path.string()).first.at("w");
  nd::save_safetensors(path.string(), {{"w", nd::zeros({2})}});
  EXPECT_EQ(old.to_float_vector(), values);
  EXPECT_EQ(nd::load_safetensors(path.string()).first.at("w").size(), 2u);
}

TEST(Safetensors, ParsesInMemoryImagesWithoutCopying) {
  const std::string data = std::string("\x01\x02\x03\x04", 4);
  const auto img = std::make_shared<std::string>(image(R"({"b":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", data));
  auto [tensors, meta] = nd::parse_safetensors(img->data(), img->size(), img, "memory image");
  EXPECT_TRUE(meta.empty());
  EXPECT_EQ(tensors.at("b").raw(), static_cast<const void*>(img->data() + img->size() - 4));
  EXPECT_EQ(tensors.at("b").to_int_vector(), (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(Safetensors, MisalignedTensorsAreCopiedToAlignedStorage) {
  // The data area starts 8-byte aligned; "f" starts one byte into it.
  std::string header = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"f":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
  header.append((8 - header.size() % 8) % 8, ' ');
  float vals[2] = {1.5f, -2.0f};
  std::string data(1, '\x7f');
  data.append(reinterpret_cast<const char*>(vals), 8);
  const auto img = std::make_shared<std::string>(image(header, data));
  auto tensors = nd::parse_safetensors(img->data(), img->size(), img, "m").first;
  const nd::array& f = tensors.at("f");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(f.raw()) % 4, 0u);
  EXPECT_EQ(f.to_float_vector(), (std::vector<float>{1.5f, -2.0f}));
}

TEST(Safetensors, AcceptsHeaderVariantsOfOtherWriters) {
  struct Case {
    const char* what;
    std::string header;
    std::string data;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"no tensors", "{}", "", {}},
      {"whitespace and padding", " \n{ \"a\" : {\"shape\":[2],\"dtype\":\"I8\",\"data_offsets\":[0,2]} }   ", "xy", {"a"}},
      {"unknown fields", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"extra":[{"k":-1.5e3},null,true]}})", "x", {"a"}},
      {"gaps and shared empty ranges",
       R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[1,1]},"b":{"dtype":"U8","shape":[0],"data_offsets":[1,1]},"c":{"dtype":"U8","shape":[1],"data_offsets":[2,3]}})",
       "xyz", {"a", "b", "c"}},
      {"escaped names", R"({"caf\u00e9":{"dtype":"U8","shape":[],"data_offsets":[0,1]},"\ud83d\ude00\n":{"dtype":"U8","shape":[],"data_offsets":[1,2]}})",
       "xy", {"caf\xc3\xa9", "\xf0\x9f\x98\x80\n"}},
      {"metadata", R"({"__metadata__":{"k":"v\"\u0041"},"a":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", "\x01", {"a"}},
  };
  for (const Case& c : cases) {
    const auto img = std::make_shared<std::string>(image(c.header, c.data));
    nd::SafetensorsTensors tensors;
    nd::SafetensorsMetadata meta;
    ASSERT_NO_THROW(std::tie(tensors, meta) = nd::parse_safetensors(img->data(), img->size(), img, "m")) << c.what;
    EXPECT_EQ(tensors.size(), c.names.size()) << c.what;
    for (const auto& n : c.names) EXPECT_TRUE(tensors.count(n)) << c.what << ": " << n;
  }
  const auto img = std::make_shared<std::string>(image(cases[5].header, cases[5].data));
  EXPECT_EQ(nd::parse_safetensors(img->data(), img->size(), img, "m").second.at("k"), "v\"A");
}

TEST(Safetensors, RejectsMalformedFilesNamingTheFileAndTheFault) {
  const std::string u8x4 = R"("dtype":"U8","shape":[4])";
  std::string too_long(8, '\0');
  too_long[5] = 1;  // 2^40
  std::string deep = R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":)" + std::string(100, '[') +
                     std::string(100, ']') + "}}";
  std::string many_dims = R"({"a":{"dtype":"U8","shape":[)";
  for (int i = 0; i < 65; ++i) many_dims += i ? ",1" : "1";
  many_dims += R"(],"data_offsets":[0,1]}})";

  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {"empty file", "", "shorter than"},
      {"truncated length", std::string(5, '\0'), "shorter than"},
      {"header length beyond the file", image("{}").substr(0, 9), "runs past the end"},
      {"header length over the limit", too_long + "{}", "exceeds the limit"},
      {"zero header length", image(""), "malformed header"},
      {"truncated header", image(R"({"a":{"dtype":"U8")"), "malformed header"},
      {"not an object", image("[]"), "not a JSON object"},
      {"trailing garbage", image("{} x"), "after the value"},
      {"trailing comma", image(R"({"__metadata__":{},})"), "malformed header"},
      {"unquoted key", image("{a:1}"), "malformed header"},
      {"raw control character", image("{\"a\x01\":{}}"), "control character"},
      {"lone surrogate", image(R"({"\ud800":{}})"), "surrogate"},
      {"invalid UTF-8", image("{\"\xc0\xaf\":{}}"), "UTF-8"},
      {"bad escape", image(R"({"\q":{}})"), "bad escape"},
      {"deep nesting", image(deep, "x"), "nesting"},
      {"entry not an object", image(R"({"a":3})"), "not an object"},
      {"metadata value not a string", image(R"({"__metadata__":{"k":1}})"), "not a string"},
      {"metadata twice", image(R"({"__metadata__":{},"__metadata__":{}})"), "repeats"},
      {"missing field", image(R"({"a":{"dtype":"U8","shape":[1]}})", "x"), "lacks \"data_offsets\""},
      {"repeated field", image(R"({"a":{"dtype":"U8","dtype":"U8","shape":[1],"data_offsets":[0,1]}})", "x"), "repeats"},
      {"negative dimension", image(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", "x"), "non-negative integer"},
      {"fractional offset", image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1.0]}})", "x"), "non-negative integer"},
      {"leading zero", image(R"({"a":{"dtype":"U8","shape":[01],"data_offsets":[0,1]}})", "x"), "leading zero"},
      {"huge integer", image(R"({"a":{"dtype":"U8","shape":[99999999999999999999],"data_offsets":[0,1]}})", "x"), "too large"},
      {"three offsets", image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", "x"), "two data_offsets"},
      {"one offset", image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0]}})", "x"), "two data_offsets"},
      {"too many dimensions", image(many_dims, "x"), "dimensions"},
      {"unknown dtype", image(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", "x"), "F8_E4M3"},
      {"offsets outside the file", image("{\"a\":{" + u8x4 + R"(,"data_offsets":[2,6]}})", "xxxx"), "outside"},
      {"reversed offsets", image(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[3,1]}})", "xxxx"), "reverse"},
      {"size mismatch", image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", "xxxx"), "needs 8 bytes"},
      {"shape product overflow",
       image(R"({"a":{"dtype":"U8","shape":[4294967296,4294967296,2],"data_offsets":[0,0]}})"), "too large"},
      // No bytes at all, but strides that would overflow.
      {"zero dimension beside huge ones",
       image(R"({"a":{"dtype":"F32","shape":[0,1099511627776,1099511627776],"data_offsets":[0,0]}})"), "too large"},
      {"huge dimensions around a zero",
       image(R"({"a":{"dtype":"BF16","shape":[4611686018427387904,0,4],"data_offsets":[0,0]}})"), "too large"},
      {"element bytes overflow",
       image(R"({"a":{"dtype":"F64","shape":[2305843009213693952],"data_offsets":[0,0]}})"), "too large"},
      {"overlapping ranges",
       image("{\"a\":{" + u8x4 + R"(,"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[2],"data_offsets":[3,5]}})", "xxxxx"),
       "overlap"},
      {"range inside another",
       image("{\"a\":{" + u8x4 + R"(,"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})", "xxxx"),
       "overlap"},
      {"duplicate names",
       image(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})", "xx"),
       "occurs twice"},
  };
  vorn_test::TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / "bad.safetensors";
    write_file(path, c.bytes);
    const std::string err = error_of([&] { nd::load_safetensors(path.string()); });
    EXPECT_NE(err.find(path.string()), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.what << ": " << err;
    const auto img = std::make_shared<std::string>(c.bytes);
    const std::string mem_err = error_of([&] { nd::parse_safetensors(img->data(), img->size(), img, "image"); });
    EXPECT_NE(mem_err.find(c.expected), std::string::npos) << c.what << ": " << mem_err;
  }
}

TEST(Safetensors, RejectsMissingFilesAndFilesThatAreNotRegular) {
  vorn_test::TempDir dir;
  const fs::path missing = dir / "missing.safetensors";
  EXPECT_NE(error_of([&] { nd::load_safetensors(missing.string()); }).find(missing.string()), std::string::npos);

  const fs::path folder = dir / "folder.safetensors";
  fs::create_directory(folder);
  const std::string dir_err = error_of([&] { nd::load_safetensors(folder.string()); });
  EXPECT_NE(dir_err.find(folder.string()), std::string::npos) << dir_err;
  EXPECT_NE(dir_err.find("not a regular file"), std::string::npos) << dir_err;

  // A FIFO with no writer: opening it must not wait for one.
  const fs::path fifo = dir / "pipe.safetensors";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::string> result;
  auto done = result.get_future();
  std::thread reader([&] { result.set_value(error_of([&] { nd::load_safetensors(fifo.string()); })); });
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // release the blocked reader
  reader.join();
  ASSERT_TRUE(finished) << "loading a FIFO blocked";
  const std::string fifo_err = done.get();
  EXPECT_NE(fifo_err.find(fifo.string()), std::string::npos) << fifo_err;
  EXPECT_NE(fifo_err.find("not a regular file"), std::string::npos) << fifo_err;
}

TEST(Safetensors, ReadsTheReferenceVectors) {
  auto [tensors, meta] = nd::load_safetensors(vorn_test::referenceVectorsPath().string());
  EXPECT_EQ(tensors.at("q_W_bf16").dtype(), nd::bfloat16);
  EXPECT_EQ(tensors.at("q8_wq").shape(), (nd::Shape{256, 32}));
  EXPECT_EQ(tensors.at("key_seed0").dtype(), nd::uint32);
}

}  // namespace
