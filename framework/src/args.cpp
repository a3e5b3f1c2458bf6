#include "framework/args.h"

#include <fmt/format.h>

namespace lumenfold::framework {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

template <typename T, typename Check, typename Get>
Result<T> typed(const CallArgs& args, std::string_view command, std::string_view key,
                std::string_view expected, Check check, Get get) {
  auto value = required_arg(args, command, key);
  if (!value) return fail(value.error());
  if (!check(*value)) return fail(invalid_args_text(key, command, type_mismatch_text(*value, expected)));
  return get(*value);
}

template <typename T, typename Check, typename Get>
Result<std::optional<T>> typed_optional(const CallArgs& args, std::string_view command,
                                        std::string_view key, std::string_view expected, Check check,
                                        Get get) {
  auto value = optional_arg(args, command, key);
  if (!value) return fail(value.error());
  if (!value->has_value()) return std::optional<T>{};
  if (!check(**value)) return fail(invalid_args_text(key, command, type_mismatch_text(**value, expected)));
  return std::optional<T>(get(**value));
}

bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

std::string type_mismatch_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<Json> required_arg(const CallArgs& args, std::string_view command, std::string_view key) {
  if (args.raw_bytes) {
    return fail(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (!args.json.is_object() || !args.json.contains(key)) {
    return fail(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  return args.json.at(std::string(key));
}

Result<std::optional<Json>> optional_arg(const CallArgs& args, std::string_view command, std::string_view key) {
  if (args.raw_bytes) {
    return fail(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (!args.json.is_object()) {
    return fail(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  auto it = args.json.find(std::string(key));
  if (it == args.json.end() || it->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*it);
}

Result<std::string> arg_string(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<std::string>(args, command, key, "a string", [](const Json& v) { return v.is_string(); },
                            [](const Json& v) { return v.get<std::string>(); });
}

Result<std::optional<std::string>> arg_optional_string(const CallArgs& args, std::string_view command,
                                                       std::string_view key) {
  return typed_optional<std::string>(args, command, key, "a string",
                                     [](const Json& v) { return v.is_string(); },
                                     [](const Json& v) { return v.get<std::string>(); });
}

Result<bool> arg_bool(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<bool>(args, command, key, "a boolean", [](const Json& v) { return v.is_boolean(); },
                     [](const Json& v) { return v.get<bool>(); });
}

Result<std::uint64_t> arg_u64(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<std::uint64_t>(args, command, key, "u64", is_u64,
                              [](const Json& v) { return v.get<std::uint64_t>(); });
}

Result<std::optional<std::uint64_t>> arg_optional_u64(const CallArgs& args, std::string_view command,
                                                      std::string_view key) {
  return typed_optional<std::uint64_t>(args, command, key, "u64", is_u64,
                                       [](const Json& v) { return v.get<std::uint64_t>(); });
}

Result<double> arg_number(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<double>(args, command, key, "f64", [](const Json& v) { return v.is_number(); },
                       [](const Json& v) { return v.get<double>(); });
}

}  // namespace lumenfold::framework
