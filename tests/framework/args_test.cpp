#include <gtest/gtest.h>

#include "framework/args.h"

namespace fw = lumenfold::framework;
using Json = fw::Json;

TEST(Args, RefusalTexts) {
  fw::CallArgs empty;
  fw::CallArgs not_object{Json::array(), false};
  fw::CallArgs bytes{Json::object(), true};
  fw::CallArgs wrong{Json{{"docId", "7"}, {"tab", 5}, {"ready", 1}}, false};

  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {fw::arg_u64(empty, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render missing required key docId"},
      {fw::arg_u64(not_object, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render missing required key docId"},
      {fw::arg_u64(bytes, "render", "docId").error(),
       "invalid args `docId` for command `render`: command render expected a value for key docId but the IPC "
       "call used a bytes payload"},
      {fw::arg_u64(wrong, "render", "docId").error(),
       "invalid args `docId` for command `render`: invalid type: string \"7\", expected u64"},
      {fw::arg_optional_string(wrong, "show_settings", "tab").error(),
       "invalid args `tab` for command `show_settings`: invalid type: integer `5`, expected a string"},
      {fw::arg_bool(wrong, "set_update_ready", "ready").error(),
       "invalid args `ready` for command `set_update_ready`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Args, OptionalArgumentsReadNullAndAbsentAsNone) {
  fw::CallArgs args{Json{{"tab", nullptr}, {"limit", 5}, {"ignored", true}}, false};
  EXPECT_FALSE(fw::arg_optional_string(args, "show_settings", "tab")->has_value());
  EXPECT_FALSE(fw::arg_optional_u64(args, "mcp_log", "missing")->has_value());
  EXPECT_EQ(fw::arg_optional_u64(args, "mcp_log", "limit")->value(), 5u);
  // A negative number is not an unsigned integer.
  fw::CallArgs negative{Json{{"limit", -1}}, false};
  EXPECT_FALSE(fw::arg_optional_u64(negative, "mcp_log", "limit").ok());
  EXPECT_FALSE(fw::arg_u64(fw::CallArgs{Json{{"docId", 1.5}}, false}, "render", "docId").ok());
}
