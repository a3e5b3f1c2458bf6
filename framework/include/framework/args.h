// Reading a command's arguments from the page's JSON object, with the texts the
// pages rely on. Headless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace lumenfold::framework {

using Json = nlohmann::ordered_json;

// What a command receives as arguments: a JSON object, or raw bytes.
struct CallArgs {
  Json json = Json::object();
  bool raw_bytes = false;
};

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

// The type-mismatch description: "invalid type: integer `5`, expected a string".
std::string type_mismatch_text(const Json& value, std::string_view expected);

}  // namespace lumenfold::framework
