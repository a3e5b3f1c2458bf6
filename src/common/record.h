// Reading the records the pages send (an object with named fields, or an array of
// the fields in their declared order) with the refusal texts of the command layer:
// "invalid type: {found}, expected {what}", "missing field `{name}`", ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"

namespace lumenfold {

// The refusals, worded as the framework's argument readers word them.
Failure<std::string> invalid_type(const Json& value, std::string_view expected);
Failure<std::string> invalid_value(const Json& value, std::string_view expected);
Failure<std::string> invalid_length(size_t length, std::string_view expected);
Failure<std::string> missing_field(std::string_view name);

Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// Null is none, else a non-negative integer ("u64").
Result<std::optional<uint64_t>> read_optional_u64(const Json& value);

// An integer that fits T; `type_name` ("u32", "i32", "u8") names T in refusals.
template <typename T>
Result<T> read_integer(const Json& value, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (!std::in_range<T>(n)) return invalid_value(value, type_name);
    return T(n);
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (!std::in_range<T>(n)) return invalid_value(value, type_name);
    return T(n);
  }
  return invalid_type(value, type_name);
}

struct RecordShape {
  const char* name;                     // "Settings" reads "struct Settings" in refusals
  std::span<const char* const> fields;  // in the order of the array form
  size_t required;                      // the first `required` fields must be given
  // Object form: a field given twice is refused ("duplicate field `{name}`");
  // otherwise each occurrence is read in turn.
  bool refuse_repeated_fields = false;
};

// Stores one field: its index in the shape and its value.
using FieldReader = std::function<Result<void>(size_t field, const Json& value)>;

// Object form: keys matched exactly, unknown keys skipped, the required fields must
// appear. Array form: fields by position; those after the required ones may be
// left off at the end, and more elements than fields are refused.
Result<void> read_record(const Json& value, const RecordShape& shape, const FieldReader& read_field);

// Stores a read value in its field, or passes the refusal on.
template <typename T, typename Target>
Result<void> store_field(Target& target, Result<T> read) {
  if (!read.ok()) return fail(read.error());
  target = std::move(read).value();
  return {};
}

}  // namespace lumenfold
