// The one reader of the pages' records in object or array form, with its refusal texts.
#include "common/record.h"

#include <fmt/format.h>
#include <framework/args.h>

#include <vector>

namespace lumenfold {

// Reads a JSON record by handing each field's index and value to the caller's callback, stopping
// at the first refusal. read_record picks the object or array path by the value's form. Both paths
// check for absent fields only after the callbacks have run, so a refused record may already have
// stored some fields.
Failure<std::string> invalid_type(const Json& value, std::string_view expected) {
  return fail(framework::type_mismatch_text(value, expected));
}

Failure<std::string> invalid_value(const Json& value, std::string_view expected) {
  return fail(framework::value_mismatch_text(value, expected));
}

Failure<std::string> invalid_length(size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

Failure<std::string> missing_field(std::string_view name) { return fail(fmt::format("missing field `{}`", name)); }

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::optional<uint64_t>> read_optional_u64(const Json& value) {
  // Null has to be taken out first, since read_integer would refuse it as an invalid type.
  if (value.is_null()) return std::optional<uint64_t>{};
  auto number = read_integer<uint64_t>(value, "u64");
  if (!number.ok()) return fail(number.error());
  return std::optional<uint64_t>{number.value()};
}

namespace {

Result<void> read_object(const Json& object, const RecordShape& shape, const FieldReader& read_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (auto it = object.begin(); it != object.end(); ++it) {
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (it.key() != shape.fields[i]) continue;
      // Tested before the callback, so a refused repeat is never read; otherwise the callback runs
      // again for the same index.
      if (seen[i] && shape.refuse_repeated_fields) return fail(framework::duplicate_field_text(shape.fields[i]));
      seen[i] = true;
      if (auto read = read_field(i, it.value()); !read.ok()) return read;
      break;
    }
  }
  // Reached only once the fields present have been read, so a bad value is reported ahead of a
  // missing one.
  for (size_t i = 0; i < shape.required; ++i)
    if (!seen[i]) return missing_field(shape.fields[i]);
  return {};
}

Result<void> read_array(const Json& array, const RecordShape& shape, const FieldReader& read_field) {
  const size_t count = array.size();
  // With three fields, two of them required, one element is read and then refused, two pass with
  // index 2 never read, and four have three read before the refusal.
  for (size_t i = 0; i < shape.fields.size() && i < count; ++i)
    if (auto read = read_field(i, array[i]); !read.ok()) return read;
  if (count < shape.required)
    return invalid_length(count, fmt::format("struct {} with {} elements", shape.name, shape.fields.size()));
  if (count > shape.fields.size()) return invalid_length(count, "fewer elements in array");
  return {};
}

}  // namespace

Result<void> read_record(const Json& value, const RecordShape& shape, const FieldReader& read_field) {
  if (value.is_object()) return read_object(value, shape, read_field);
  if (value.is_array()) return read_array(value, shape, read_field);
  return invalid_type(value, std::string("struct ") + shape.name);
}

}  // namespace lumenfold
