// Parses JSON text keeping every member of every object in written order, repeated
// keys included, so that the settings reader's refusal of a field given twice can be
// shown (a plain parse keeps only one of them). The error is the parser's message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace lumenfold::test_helpers {

using Json = nlohmann::ordered_json;

// Builds a document whose objects keep every member, repeated keys included.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<Json*> open_;
  std::string key_;

  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  // Appends to the innermost open container; an object member is appended to the
  // member list directly, past the map's own check for an existing key.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(key_, std::move(value));
    return &members.back().second;
  }
};

inline Result<Json> parse_json_keeping_duplicates(std::string_view text) {
  DuplicateKeepingBuilder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.error.empty() ? std::string("parse error") : builder.error);
  return std::move(builder.root);
}

}  // namespace lumenfold::test_helpers
