#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "tensor.h"
#include "tensor/test_hooks.h"

namespace {

float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

TEST(Array, ScalarsAndVectorsKeepTheirDtypeAndValues) {
  EXPECT_EQ(nd::array(0.5f).dtype(), nd::float32);
  EXPECT_EQ(nd::array(3).dtype(), nd::int32);
  EXPECT_EQ(nd::array(true).dtype(), nd::bool_);
  EXPECT_EQ(nd::array(0.5f).ndim(), 0);
  EXPECT_FLOAT_EQ(nd::array(0.5f).item<float>(), 0.5f);

  nd::array a({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3}, nd::bfloat16);
  EXPECT_EQ(a.shape(), (nd::Shape{2, 3}));
  EXPECT_EQ(a.shape(-1), 3);
  EXPECT_EQ(a.nbytes(), 12u);
  EXPECT_EQ(a.to_float_vector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(a.shape(2), std::out_of_range);
  EXPECT_THROW(a.item<float>(), std::invalid_argument);
  EXPECT_THROW(nd::array({1.0f, 2.0f}, {3}), std::invalid_argument);
}

TEST(Array, ShapeSizeIsOverflowChecked) {
  EXPECT_EQ(nd::shape_size({2, 3, 4}), 24u);
  EXPECT_THROW(nd::shape_size({int64_t{1} << 40, int64_t{1} << 40}), std::invalid_argument);
  EXPECT_THROW(nd::shape_size({-1}), std::invalid_argument);
  EXPECT_THROW(nd::array::empty({int64_t{1} << 62, 8}, nd::float32), std::invalid_argument);
  // Empty, yet its strides would overflow: refused as well.
  const int64_t huge = int64_t{1} << 40;
  EXPECT_THROW(nd::shape_size({0, huge, huge}), std::invalid_argument);
  EXPECT_THROW(nd::row_major_strides({huge, 0, huge}), std::invalid_argument);
  EXPECT_THROW(nd::array::empty({0, huge, huge}, nd::float32), std::invalid_argument);
  EXPECT_THROW(nd::reshape(nd::zeros({0}), {huge, huge, 0}), std::invalid_argument);
  // Wide empty arrays within the bound are fine.
  EXPECT_EQ(nd::array::empty({0, huge}, nd::bfloat16).size(), 0u);
  EXPECT_EQ(nd::row_major_strides({0, huge, 4}), (nd::Strides{huge * 4, 4, 1}));
}

TEST(Dtype, HalfConversionsRoundToNearestEven) {
  struct Case {
    float in;
    uint16_t half, bfloat;
  };
  const Case cases[] = {
      {1.0f, 0x3c00, 0x3f80},
      {-2.0f, 0xc000, 0xc000},
      {65504.0f, 0x7bff, 0x4780},
      {1e6f, 0x7c00, 0x4974},                    // half overflows to infinity
      {from_bits(0x3f808000), 0x3c04, 0x3f80},   // bfloat tie, even stays
      {from_bits(0x3f818000), 0x3c0c, 0x3f82},   // bfloat tie, odd rounds up
      {from_bits(0x3f808001), 0x3c04, 0x3f81},   // above the tie rounds up
      {5.9604645e-08f, 0x0001, 0x3380},          // smallest half subnormal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nd::float_to_half(c.in), c.half) << c.in;
    EXPECT_EQ(nd::float_to_bfloat(c.in), c.bfloat) << c.in;
  }
  EXPECT_TRUE(std::isnan(nd::bfloat_to_float(nd::float_to_bfloat(NAN))));
  EXPECT_TRUE(std::isnan(nd::half_to_float(nd::float_to_half(NAN))));
  // The vector paths agree with the scalar ones.
  std::vector<float> values;
  for (int i = 0; i < 1000; ++i) values.push_back(from_bits(0x3f800000u + static_cast<uint32_t>(i) * 4099u));
  nd::array h(values, {1000}, nd::float16), b(values, {1000}, nd::bfloat16);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(h.data<uint16_t>()[i], nd::float_to_half(values[i]));
    EXPECT_EQ(b.data<uint16_t>()[i], nd::float_to_bfloat(values[i]));
  }
}

TEST(Dtype, PromotionTable) {
  using nd::Dtype;
  struct Case {
    Dtype a, b, out;
  };
  const Case cases[] = {
      {Dtype::float16, Dtype::float32, Dtype::float32},  {Dtype::bfloat16, Dtype::float32, Dtype::float32},
      {Dtype::float16, Dtype::bfloat16, Dtype::float32}, {Dtype::bfloat16, Dtype::bfloat16, Dtype::bfloat16},
      {Dtype::int32, Dtype::float16, Dtype::float16},    {Dtype::bool_, Dtype::int32, Dtype::int32},
      {Dtype::uint8, Dtype::int32, Dtype::int32},        {Dtype::uint8, Dtype::uint32, Dtype::uint32},
      {Dtype::bool_, Dtype::bfloat16, Dtype::bfloat16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nd::promote_types(c.a, c.b), c.out) << nd::dtype_name(c.a) << " " << nd::dtype_name(c.b);
    EXPECT_EQ(nd::promote_types(c.b, c.a), c.out);
  }
}

TEST(Memory, ActivePeakAndCacheAccounting) {
  nd::clear_cache();
  const size_t before = nd::get_active_memory();
  nd::reset_peak_memory();
  {
    nd::array big = nd::array::empty({64 << 20}, nd::uint8);
    EXPECT_GE(nd::get_active_memory(), before + (64u << 20));
  }
  EXPECT_EQ(nd::get_active_memory(), before);
  EXPECT_GE(nd::get_peak_memory(), before + (64u << 20));
  const size_t old_limit = nd::set_cache_limit(size_t{1} << 30);
  { nd::array big = nd::array::empty({32 << 20}, nd::uint8); }
  EXPECT_GE(nd::get_cache_memory(), 32u << 20);
  nd::clear_cache();
  EXPECT_EQ(nd::get_cache_memory(), 0u);
  // A zero limit keeps nothing.
  nd::set_cache_limit(0);
  { nd::array big = nd::array::empty({8 << 20}, nd::uint8); }
  EXPECT_EQ(nd::get_cache_memory(), 0u);
  nd::set_cache_limit(old_limit);
}

// Mappings the cache gives up inside a RetainedPages scope are kept for the
// next block of their size (the same pages, no fresh mapping), up to the
// scope's bound; leaving the scope unmaps them.
TEST(Memory, RetainedPagesKeepGivenUpMappingsForReuse) {
  nd::clear_cache();
  const size_t old_limit = nd::set_cache_limit(0);
  const size_t mib = size_t{1} << 20;
  {
    const nd::RetainedPages keep(64 * mib);
    const void* first = nullptr;
    {
      nd::array a = nd::array::empty({int64_t(8 * mib)}, nd::uint8);
      first = a.raw();
    }
    EXPECT_EQ(nd::get_cache_memory(), 0u);
    EXPECT_EQ(nd::get_retained_memory(), 8 * mib);
    {
      nd::array b = nd::array::empty({int64_t(8 * mib)}, nd::uint8);
      EXPECT_EQ(b.raw(), first);
      EXPECT_EQ(nd::get_retained_memory(), 0u);
      static_cast<uint8_t*>(b.raw())[0] = 1;  // the pages are writable again
    }
    // A cache release inside the scope keeps the mapping too.
    nd::set_cache_limit(size_t{1} << 30);
    { nd::array c = nd::array::empty({int64_t(4 * mib)}, nd::uint8); }
    EXPECT_EQ(nd::get_cache_memory(), 4 * mib);
    nd::clear_cache();
    EXPECT_EQ(nd::get_cache_memory(), 0u);
    EXPECT_EQ(nd::get_retained_memory(), 12 * mib);
    // Blocks beyond the bound, and heap blocks, are returned.
    nd::set_cache_limit(0);
    { nd::array big = nd::array::empty({int64_t(100 * mib)}, nd::uint8); }
    { nd::array small = nd::array::empty({4096}, nd::uint8); }
    EXPECT_EQ(nd::get_retained_memory(), 12 * mib);
    {
      const nd::RetainedPages inner(0);  // nested: the outer bound holds
      { nd::array d = nd::array::empty({int64_t(2 * mib)}, nd::uint8); }
      EXPECT_EQ(nd::get_retained_memory(), 14 * mib);
    }
    EXPECT_EQ(nd::get_retained_memory(), 14 * mib);
  }
  EXPECT_EQ(nd::get_retained_memory(), 0u);
  { nd::array e = nd::array::empty({int64_t(8 * mib)}, nd::uint8); }
  EXPECT_EQ(nd::get_retained_memory(), 0u);
  nd::set_cache_limit(old_limit);
}

TEST(Memory, InjectedAllocationFailureSaysOutOfMemory) {
  nd::set_allocation_failure(1, 1 << 20);
  nd::array small = nd::array::empty({16}, nd::float32);  // below the threshold
  nd::array first = nd::array::empty({1 << 20}, nd::uint8);
  try {
    nd::array second = nd::array::empty({1 << 20}, nd::uint8);
    FAIL() << "allocation should fail";
  } catch (const nd::out_of_memory& e) {
    EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos);
  }
  nd::set_allocation_failure(std::nullopt);
  nd::array third = nd::array::empty({1 << 20}, nd::uint8);
  EXPECT_TRUE(third.valid());
}

TEST(Device, InfoReportsInstalledMemoryAndCanBeOverridden) {
  const auto& info = nd::gpu::device_info(0);
  const size_t memory = std::get<size_t>(info.at("memory_size"));
  EXPECT_GT(memory, size_t{1} << 30);
  EXPECT_LE(std::get<size_t>(info.at("max_recommended_working_set_size")), memory);

  nd::gpu::set_device_info_override(nd::DeviceInfo{{"memory_size", size_t{42}}});
  EXPECT_EQ(std::get<size_t>(nd::gpu::device_info(0).at("memory_size")), 42u);
  nd::gpu::set_device_info_override(std::nullopt);
  EXPECT_EQ(std::get<size_t>(nd::gpu::device_info(0).at("memory_size")), memory);

  EXPECT_EQ(nd::version().rfind("0.31.", 0), 0u);
  nd::set_version_override("0.30.9");
  EXPECT_EQ(nd::version(), "0.30.9");
  nd::set_version_override(std::nullopt);
}

}  // namespace
