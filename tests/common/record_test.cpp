// The one reader of the pages' records, in object and array form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/record.h"

namespace lumenfold {
namespace {

struct Pair {
  std::string name;
  std::optional<uint64_t> count;
};

// The order matters: a name's index here is the `field` number the callback receives, and also the
// element's position in the array form.
constexpr const char* kPairFields[] = {"name", "count"};

// Reads a Pair; the first field is required, a repeated one refused when asked.
std::string read_pair(const Json& value, bool refuse_repeated, Pair* out = nullptr) {
  Pair pair;
  // The 1 is the number of leading fields that must be present, so `name` is required and `count`
  // may be left out.
  const RecordShape shape{"Pair", kPairFields, 1, refuse_repeated};
  auto read = read_record(value, shape, [&](size_t field, const Json& member) -> Result<void> {
    if (field == 0) return store_field(pair.name, read_string(member));
    return store_field(pair.count, read_optional_u64(member));
  });
  // Copied even when the read was refused, so `out` can then hold fields stored before the fault.
  if (out) *out = pair;
  return read.ok() ? "ok" : read.error();
}

Json object_with_repeated_name() {
  Json value = Json::object();
  // The ordered object's own emplace looks for the key first and would not add it twice; the cast
  // reaches the vector underneath, which appends without looking.
  auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
  members.emplace_back("name", "first");
  members.emplace_back("name", "second");
  return value;
}

TEST(RecordReader, ObjectAndArrayForms) {
  Pair pair;
  EXPECT_EQ(read_pair(Json{{"count", 3}, {"extra", true}, {"name", "a"}}, false, &pair), "ok");
  EXPECT_EQ(pair.name, "a");
  EXPECT_EQ(pair.count, 3u);
  EXPECT_EQ(read_pair(Json::array({"b", nullptr}), false, &pair), "ok");
  EXPECT_EQ(pair.name, "b");
  EXPECT_EQ(pair.count, std::nullopt);
  EXPECT_EQ(read_pair(Json::array({"c"}), false, &pair), "ok");
}

TEST(RecordReader, RefusalTexts) {
  // An empty array is refused with the full count of 2 in the text, although an array of one
  // element passes.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"count", 1}}, "missing field `name`"},
      {Json::array(), "invalid length 0, expected struct Pair with 2 elements"},
      {Json::array({"a", 1, 2}), "invalid length 3, expected fewer elements in array"},
      {Json("text"), "invalid type: string \"text\", expected struct Pair"},
      {Json{{"name", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"name", "a"}, {"count", -1}}, "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(read_pair(value, false), text) << value.dump();
}

TEST(RecordReader, RepeatedFieldsAreRefusedOnlyWhenAsked) {
  Pair pair;
  EXPECT_EQ(read_pair(object_with_repeated_name(), true), "duplicate field `name`");
  EXPECT_EQ(read_pair(object_with_repeated_name(), false, &pair), "ok");
  EXPECT_EQ(pair.name, "second");
}

TEST(RecordReader, IntegersMustFitTheirType) {
  EXPECT_EQ(read_integer<uint8_t>(Json(255), "u8").value(), 255);
  // 256 is one past the largest u8, so it is refused for its value; 1.5 below is refused for its
  // type instead.
  EXPECT_EQ(read_integer<uint8_t>(Json(256), "u8").error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_integer<int32_t>(Json(-5), "i32").value(), -5);
  // Stored as signed, yet accepted as u64: the value decides, not the signedness it is kept with.
  EXPECT_EQ(read_integer<uint64_t>(Json(int64_t(7)), "u64").value(), 7u);
  EXPECT_EQ(read_integer<uint32_t>(Json(1.5), "u32").error(), "invalid type: floating point `1.5`, expected u32");
}

}  // namespace
}  // namespace lumenfold
