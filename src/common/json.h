// JSON as the protocol lines and small documents need it: a strict reader with
// exact error texts, the compact and pretty writers, and member lookup.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#ifndef LUMENFOLD_JSON_FREES_WITHOUT_ALLOCATING
#error "nlohmann/json.hpp must come from framework/json, whose values free without allocating"
#endif

#include "common/result.h"

namespace lumenfold {

using Json = nlohmann::ordered_json;

struct JsonParseError {
  std::string description;  // e.g. "expected value", "trailing characters"
  size_t line = 1;
  size_t column = 0;  // bytes of the line up to and including the faulty one
  // "{description} at line {line} column {column}"
  std::string message() const;
};

// Arrays and objects nest at most this deep; one level more is a fault.
inline constexpr int kJsonMaxDepth = 127;

// Parses exactly one JSON value with optional JSON white space around it.
// Non-negative integers become unsigned numbers, negative ones signed numbers,
// integers that overflow 64 bits floating-point numbers; a floating-point value
// that overflows is "number out of range". The text must be valid UTF-8.
Result<Json, JsonParseError> parse_json_text(std::string_view text);

// Compact JSON as the protocol and the log write it.
std::string compact_json(const Json& value);
// Two-space indented JSON. Text that is not UTF-8 is written with replacement
// characters; without memory for the text, std::bad_alloc goes out to the caller,
// never an empty text in its place.
std::string pretty_json(const Json& value);

// The member `key` of an object; null when `object` is no object or lacks it.
const Json* json_member(const Json& object, const char* key);

}  // namespace lumenfold
