/*
 * Unit tests for the util helpers: strict decimal and float parsing and plain formatting,
 * environment lookups, LEB128 round trips and damage, sorted_by, file replace/append/map/list in a
 * scratch TestDir, ordered JSON output and errors, and the parallelism clamp. The environment
 * tests set and then unset their own variables, so the tests do not depend on each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "quelmar/util/env.h"
#include "quelmar/util/files.h"
#include "quelmar/util/json.h"
#include "quelmar/util/json_read.h"
#include "quelmar/util/le_bytes.h"
#include "quelmar/util/mapped_file.h"
#include "quelmar/util/numbers.h"
#include "quelmar/util/parallelism.h"
#include "quelmar/util/sorted_by.h"
#include "test_dir.h"

namespace quelmar::util {
namespace {

// Only an optional plus sign followed by digits is accepted; spaces, a minus, an exponent and a
// value one past UINT64_MAX all give nullopt instead of wrapping.
TEST(EnvTest, UnsignedDecimalRule) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},        {"+17", 17},   {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},  {"+", std::nullopt},  {"++1", std::nullopt}, {"-1", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.want) << c.text;
  EXPECT_EQ(parse_u32_decimal("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32_decimal("4294967296"), std::nullopt);

  ::setenv("QUELMAR_TEST_VAR", "+42", 1);
  EXPECT_EQ(env_unsigned_or("QUELMAR_TEST_VAR", 7), 42u);
  ::setenv("QUELMAR_TEST_VAR", "4x", 1);
  // A value that fails to parse falls back to the default just as an unset variable does.
  EXPECT_EQ(env_unsigned_or("QUELMAR_TEST_VAR", 7), 7u);
  ::unsetenv("QUELMAR_TEST_VAR");
  EXPECT_EQ(env_unsigned_or("QUELMAR_TEST_VAR", 7), 7u);
}

// Only "1" or "true" in any letter case count as on; the match is exact, so "true " and "truex"
// are off.
TEST(EnvTest, FlagsAreOneOrTrueInAnyCase) {
  ::unsetenv("QUELMAR_TEST_FLAG");
  EXPECT_FALSE(env_flag("QUELMAR_TEST_FLAG"));
  for (const char* on : {"1", "true", "TRUE", "tRuE"}) {
    ::setenv("QUELMAR_TEST_FLAG", on, 1);
    EXPECT_TRUE(env_flag("QUELMAR_TEST_FLAG")) << on;
  }
  for (const char* off : {"", "0", "yes", "true ", "truex", "2"}) {
    ::setenv("QUELMAR_TEST_FLAG", off, 1);
    EXPECT_FALSE(env_flag("QUELMAR_TEST_FLAG")) << off;
  }
  ::unsetenv("QUELMAR_TEST_FLAG");
}

// Values cross the 7-bit boundaries: 127 takes one byte, 128 takes two, and UINT64_MAX takes ten.
// read_leb128 advances the pointer past each value, so p reaches end after the last one.
TEST(LeBytesTest, Leb128ReadsWhatTheWriterWritesAndStopsAtDamage) {
  std::string bytes;
  LeWriter w(bytes);
  const uint64_t values[] = {0, 1, 127, 128, 300, uint64_t{1} << 35, UINT64_MAX};
  for (uint64_t v : values) w.leb128(v);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  for (uint64_t want : values) {
    uint64_t got = 0;
    ASSERT_EQ(read_leb128(p, end, got), Leb128Read::ok);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(p, end);
  uint64_t v = 0;
  EXPECT_EQ(read_leb128(p, end, v), Leb128Read::truncated);  // nothing left
  const uint8_t cut[] = {0x80, 0x80};
  const uint8_t* q = cut;
  // Every byte has its continuation bit set and the input ends, so the value is reported truncated
  // rather than read.
  EXPECT_EQ(read_leb128(q, cut + 2, v), Leb128Read::truncated);
  const uint8_t eleven[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  q = eleven;
  // Eleven bytes exceed the ten a 64-bit value can need, so this is too_long even though the last
  // byte ends the value.
  EXPECT_EQ(read_leb128(q, eleven + 11, v), Leb128Read::too_long);
}

// Already-ordered input is returned by reference with scratch untouched; otherwise it is copied
// into scratch and stably sorted, so the two key-1 items keep 'b' before 'd'.
TEST(SortedByTest, SortedInputIsUsedAsIsAndOtherInputIsSortedStably) {
  using Item = std::pair<int, char>;
  const auto key = [](const Item& i) { return i.first; };
  const std::vector<Item> in_order{{1, 'a'}, {1, 'b'}, {3, 'c'}};
  std::vector<Item> scratch;
  EXPECT_EQ(&sorted_by(in_order, scratch, key), &in_order);
  EXPECT_TRUE(scratch.empty());
  const std::vector<Item> shuffled{{3, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}};
  const auto& sorted = sorted_by(shuffled, scratch, key);
  EXPECT_EQ(&sorted, &scratch);
  EXPECT_EQ(sorted, (std::vector<Item>{{1, 'b'}, {1, 'd'}, {2, 'c'}, {3, 'a'}}));
}

TEST(NumbersTest, SignedAndFloatParsing) {
  EXPECT_EQ(parse_i64_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64_decimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64_decimal("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64_decimal("+12"), 12);
  EXPECT_EQ(parse_i64_decimal("-"), std::nullopt);
  EXPECT_EQ(parse_f64("1.5e3"), 1500.0);
  EXPECT_EQ(parse_f64("+.5"), 0.5);
  EXPECT_EQ(parse_f64("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  // Hex, a leading space and a NaN payload are rejected, while inf and NaN spelled out are
  // accepted.
  EXPECT_EQ(parse_f64("0x10"), std::nullopt);
  EXPECT_EQ(parse_f64(" 1"), std::nullopt);
  EXPECT_EQ(parse_f64("nan(1)"), std::nullopt);
  // Overflow gives infinity rather than failure, but only when the whole text is a number (next
  // lines).
  EXPECT_EQ(parse_f64("1e999"), std::numeric_limits<double>::infinity());
  // Underflow reads as zero also without an exponent; trailing garbage is still rejected.
  EXPECT_EQ(parse_f64("0." + std::string(400, '0') + "1"), 0.0);
  EXPECT_EQ(parse_f64("1e999x"), std::nullopt);
  // 32-bit floats are rounded once, from the decimal text (not through a double).
  EXPECT_EQ(parse_f32("1.00000005960464477539062500001"), 1.0000001f);
  EXPECT_EQ(parse_f32("-0.1"), -0.1f);
  EXPECT_EQ(parse_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32(std::string(50, '9') + ".5"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("1e-50"), 0.0f);
  EXPECT_EQ(parse_f32("1.2.3"), std::nullopt);
  // Formatting writes no exponent (1e21 comes out in full digits), keeps the sign of zero and
  // spells NaN and inf.
  EXPECT_EQ(format_f64_plain(0.1), "0.1");
  EXPECT_EQ(format_f64_plain(1e21), "1000000000000000000000");
  EXPECT_EQ(format_f32_plain(-0.0f), "-0");
  EXPECT_EQ(format_f32_plain(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f32_plain(-std::numeric_limits<float>::infinity()), "-inf");
}

// Only the text after the last dot of the final component is replaced, so "d.x" is ignored and
// ".hidden" gains an extension.
TEST(FilesTest, WithExtensionReplacesTheLastExtension) {
  EXPECT_EQ(with_extension("d/manifest.json", "json.tmp"), "d/manifest.json.tmp");
  EXPECT_EQ(with_extension("d/tombstones.bin", "bin.tmp"), "d/tombstones.bin.tmp");
  EXPECT_EQ(with_extension("d/seg.qbm3.bin", "bin.tmp"), "d/seg.qbm3.bin.tmp");
  EXPECT_EQ(with_extension("d/noext", "tmp"), "d/noext.tmp");
  EXPECT_EQ(with_extension("d.x/.hidden", "tmp"), "d.x/.hidden.tmp");
}

TEST(FilesTest, ReplaceAppendAndMap) {
  TestDir dir;
  // replace_file creates the missing "sub/deeper" parents and leaves no staging file behind after
  // the rename.
  const std::string path = join_path(dir.path(), "sub/deeper/file.json");
  ASSERT_TRUE(replace_file(path, "first", "json.tmp").is_ok());
  ASSERT_TRUE(replace_file(path, "second", "json.tmp").is_ok());
  EXPECT_EQ(*read_file(path), "second");
  EXPECT_FALSE(path_exists(with_extension(path, "json.tmp")));

  const std::string log = join_path(dir.path(), "log.jsonl");
  ASSERT_TRUE(append_file(log, "a\n", true).is_ok());
  ASSERT_TRUE(append_file(log, "b\n", false).is_ok());
  EXPECT_EQ(*read_file(log), "a\nb\n");

  auto m = MappedFile::open(log);
  ASSERT_TRUE(m.is_ok());
  EXPECT_EQ(m->bytes(), "a\nb\n");
  ASSERT_TRUE(replace_file(join_path(dir.path(), "empty"), "", "tmp").is_ok());
  auto e = MappedFile::open(join_path(dir.path(), "empty"));
  ASSERT_TRUE(e.is_ok());
  EXPECT_EQ(e->size(), 0u);

  auto missing = read_file(join_path(dir.path(), "nope"));
  ASSERT_FALSE(missing.is_ok());
  // Errors read as the system message followed by "(os error N)".
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(MappedFile::open(join_path(dir.path(), "nope")).is_ok());

  auto names = list_dir(dir.path());
  ASSERT_TRUE(names.is_ok());
  // list_dir gives the direct entries sorted by name; the contents of "sub" are not listed.
  EXPECT_EQ(*names, (std::vector<std::string>{"empty", "log.jsonl", "sub"}));
}

TEST(FilesTest, ReplaceFailureLeavesTheOldFile) {
  TestDir dir;
  const std::string path = join_path(dir.path(), "keep.json");
  ASSERT_TRUE(replace_file(path, "old", "json.tmp").is_ok());
  // A directory squatting on the staging name makes the write fail before the rename.
  ASSERT_TRUE(create_dir_all(with_extension(path, "json.tmp")).is_ok());
  // The failed replace returns an error and the old content survives.
  EXPECT_FALSE(replace_file(path, "new", "json.tmp").is_ok());
  EXPECT_EQ(*read_file(path), "old");
}

// Objects keep insertion order ("zeta" before "alpha") and pretty output indents by two spaces.
// json_f32 prints the shortest text of the float and keeps ".0" on whole numbers.
TEST(JsonTest, OrderedPrettyAndCompact) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({1, 2});
  EXPECT_EQ(dump_compact(j), R"({"zeta":1,"alpha":[1,2]})");
  EXPECT_EQ(dump_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(dump_compact(json_f32(0.1f)), "0.1");
  EXPECT_EQ(dump_compact(json_f32(1.0f)), "1.0");

  auto bad = parse_json("{\"a\": ");
  ASSERT_FALSE(bad.is_ok());
  EXPECT_NE(bad.message().find("parse error"), std::string::npos);
  auto missing = json_read::field(*parse_json("{}"), "name");
  ASSERT_FALSE(missing.is_ok());
  // Missing fields are named in backticks.
  EXPECT_EQ(missing.message(), "missing field `name`");
}

// Whatever the core count, the result is clamped to 1..32.
TEST(ParallelismTest, ClampedToMachineRange) {
  const size_t n = machine_parallelism();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 32u);
}

}  // namespace
}  // namespace quelmar::util
