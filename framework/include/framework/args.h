// Reading a command's arguments from the page's JSON object, with the texts the
// pages rely on. Headless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#ifndef LUMENFOLD_JSON_FREES_WITHOUT_ALLOCATING
#error "nlohmann/json.hpp must come from framework/json, whose values free without allocating"
#endif

#include "framework/result.h"

namespace lumenfold::framework {

using Json = nlohmann::ordered_json;

// A key met twice in one object of an argument's value: the argument (the
// top-level key) and the repeated key.
struct RepeatedKey {
  std::string argument;
  std::string key;
};

// What a command receives as arguments: a JSON object, or raw bytes.
struct CallArgs {
  Json json = Json::object();
  bool raw_bytes = false;
  // The first repeated key inside each argument, in the order of the body. The
  // parsed object keeps one value per key, so the readers refuse such an argument.
  std::vector<RepeatedKey> repeated = {};
};

// Arrays and objects in a call's body nest at most this deep, as everywhere else in
// the program; anything deeper is refused before the body is kept or copied.
inline constexpr int kMaxArgsDepth = 128;

// The body of a call as JSON arguments. An empty body is an empty object. Refusals:
// "the call's arguments are not JSON" and, for deeper nesting than kMaxArgsDepth,
// "the call's arguments nest deeper than 128 levels". Repeated keys are noted, not
// refused: only a command that reads that argument refuses it.
Result<CallArgs> read_call_body(std::string_view body);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

// The value at `key`: missing key (or non-object arguments) and raw payloads give
// the refusal texts. An optional argument reads null and absent as none.
Result<Json> required_arg(const CallArgs& args, std::string_view command, std::string_view key);
Result<std::optional<Json>> optional_arg(const CallArgs& args, std::string_view command,
                                         std::string_view key);

// Typed readers; a value of the wrong type is refused with the JSON reader's text.
Result<std::string> arg_string(const CallArgs& args, std::string_view command, std::string_view key);
Result<std::optional<std::string>> arg_optional_string(const CallArgs& args, std::string_view command,
                                                       std::string_view key);
Result<bool> arg_bool(const CallArgs& args, std::string_view command, std::string_view key);
Result<std::uint64_t> arg_u64(const CallArgs& args, std::string_view command, std::string_view key);
Result<std::optional<std::uint64_t>> arg_optional_u64(const CallArgs& args, std::string_view command,
                                                      std::string_view key);
Result<double> arg_number(const CallArgs& args, std::string_view command, std::string_view key);

// How a value is named in the JSON readers' texts: "integer `5`", "string \"a\"",
// "floating point `1.5`", "map", ...
std::string json_value_text(const Json& value);

// The type-mismatch description: "invalid type: integer `5`, expected a string".
std::string type_mismatch_text(const Json& value, std::string_view expected);

// A value of the right type but outside the range: "invalid value: integer `-1`,
// expected u64".
std::string value_mismatch_text(const Json& value, std::string_view expected);

// "duplicate field `{key}`"
std::string duplicate_field_text(std::string_view key);

}  // namespace lumenfold::framework
