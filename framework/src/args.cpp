// A call's body read as JSON arguments with its limits, and the typed argument
// readers with the texts the pages rely on.
#include "framework/args.h"

#include <fmt/format.h>

#include <unordered_set>

namespace lumenfold::framework {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

// A JSON number with a fraction or exponent is named the way the sender would
// read it back: the shortest text that round-trips, always with a decimal point
// or an exponent.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string json_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// A typed reader gives the value or the JSON reader's description of the mismatch.
template <typename T, typename Read>
Result<T> typed(const CallArgs& args, std::string_view command, std::string_view key, Read read) {
  auto value = required_arg(args, command, key);
  if (!value) return fail(value.error());
  Result<T> got = read(*value);
  if (!got) return fail(invalid_args_text(key, command, got.error()));
  return got;
}

template <typename T, typename Read>
Result<std::optional<T>> typed_optional(const CallArgs& args, std::string_view command, std::string_view key,
                                        Read read) {
  auto value = optional_arg(args, command, key);
  if (!value) return fail(value.error());
  if (!value->has_value()) return std::optional<T>{};
  Result<T> got = read(**value);
  if (!got) return fail(invalid_args_text(key, command, got.error()));
  return std::optional<T>(std::move(*got));
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(type_mismatch_text(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(type_mismatch_text(v, "a boolean"));
  return v.get<bool>();
}

// A negative integer has the right type and the wrong value, as the JSON reader
// words it for records too.
Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
    return fail(value_mismatch_text(v, "u64"));
  }
  return fail(type_mismatch_text(v, "u64"));
}

Result<double> read_number(const Json& v) {
  if (!v.is_number()) return fail(type_mismatch_text(v, "f64"));
  return v.get<double>();
}

}  // namespace

std::string type_mismatch_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_value_text(value), expected);
}

std::string value_mismatch_text(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json_value_text(value), expected);
}

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// Walks a body once without building it: stops at the first level beyond
// kMaxArgsDepth and notes the first repeated key inside each argument. The
// parser's own walk keeps no stack of its own, so no input can exhaust the
// thread's stack here.
class BodyCheck {
 public:
  using string_t = Json::string_t;
  bool too_deep = false;
  std::vector<RepeatedKey> repeated;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(string_t& key) {
    Level& level = levels_.back();
    if (levels_.size() == 1) argument_ = key;
    if (!level.keys.insert(key).second && levels_.front().is_object && !argument_noted()) {
      repeated.push_back({argument_, key});
    }
    return true;
  }

 private:
  struct Level {
    bool is_object;
    std::unordered_set<string_t> keys;
  };

  bool value() { return true; }
  bool open(bool is_object) {
    if (levels_.size() >= std::size_t(kMaxArgsDepth)) {
      too_deep = true;
      return false;
    }
    levels_.push_back({is_object, {}});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  bool argument_noted() const { return !repeated.empty() && repeated.back().argument == argument_; }

  std::vector<Level> levels_;
  string_t argument_;  // the top-level key whose value is being walked
};

}  // namespace

Result<CallArgs> read_call_body(std::string_view body) {
  CallArgs args;
  if (body.empty()) return args;
  BodyCheck check;
  if (!Json::sax_parse(body.begin(), body.end(), &check)) {
    if (check.too_deep) return fail(fmt::format("the call's arguments nest deeper than {} levels", kMaxArgsDepth));
    return fail("the call's arguments are not JSON");
  }
  args.json = Json::parse(body, nullptr, false);
  if (args.json.is_discarded()) return fail("the call's arguments are not JSON");
  args.repeated = std::move(check.repeated);
  return args;
}

namespace {

// A repeated key anywhere in the argument refuses it: the parsed value kept only
// one of the two, so no reader can tell what the page meant.
std::optional<std::string> repeated_key_refusal(const CallArgs& args, std::string_view command,
                                                std::string_view key) {
  for (const RepeatedKey& repeat : args.repeated)
    if (repeat.argument == key) return invalid_args_text(key, command, duplicate_field_text(repeat.key));
  return std::nullopt;
}

}  // namespace

Result<Json> required_arg(const CallArgs& args, std::string_view command, std::string_view key) {
  if (args.raw_bytes) {
    return fail(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (!args.json.is_object() || !args.json.contains(key)) {
    return fail(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (auto refusal = repeated_key_refusal(args, command, key)) return fail(*refusal);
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
  if (it == args.json.end()) return std::optional<Json>{};
  if (auto refusal = repeated_key_refusal(args, command, key)) return fail(*refusal);
  if (it->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*it);
}

Result<std::string> arg_string(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<std::string>(args, command, key, read_string);
}

Result<std::optional<std::string>> arg_optional_string(const CallArgs& args, std::string_view command,
                                                       std::string_view key) {
  return typed_optional<std::string>(args, command, key, read_string);
}

Result<bool> arg_bool(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<bool>(args, command, key, read_bool);
}

Result<std::uint64_t> arg_u64(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<std::uint64_t>(args, command, key, read_u64);
}

Result<std::optional<std::uint64_t>> arg_optional_u64(const CallArgs& args, std::string_view command,
                                                      std::string_view key) {
  return typed_optional<std::uint64_t>(args, command, key, read_u64);
}

Result<double> arg_number(const CallArgs& args, std::string_view command, std::string_view key) {
  return typed<double>(args, command, key, read_number);
}

}  // namespace lumenfold::framework
