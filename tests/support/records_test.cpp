// Reading the support window's context and the send request from the page's JSON.
#include <gtest/gtest.h>

#include "support/support.h"

namespace lumenfold {
namespace {

using Json = nlohmann::ordered_json;

// One JSON text and its outcome. The two defaulted fields are compared for accepted texts alone,
// so the refusals can leave them out.
struct ContextCase {
  const char* json;
  const char* error;  // empty: accepted
  std::string diagnostics{};
  std::optional<uint64_t> doc_id{};
};

TEST(ReadContext, AcceptsBothFormsAndNamesWhatIsWrong) {
  // A missing `docId` means the same as null in the object form, but the array form needs both
  // elements: `["text"]` is refused. Unknown keys such as `theme` are ignored. The number takes
  // the whole unsigned 64-bit range, so 0 is a real document and not "none". A negative integer is
  // an invalid value, whereas a fraction, a string or a boolean is an invalid type.
  const ContextCase cases[] = {
      {R"({"diagnostics":"","docId":null})", "", "", std::nullopt},
      {R"({"diagnostics":"trace"})", "", "trace", std::nullopt},
      {R"({"docId":0,"diagnostics":"x","theme":"dark"})", "", "x", 0},
      {R"({"diagnostics":"x","docId":18446744073709551615})", "", "x", UINT64_MAX},
      {R"(["text",7])", "", "text", 7},
      {R"(["text",null])", "", "text", std::nullopt},
      {R"({"docId":3})", "missing field `diagnostics`"},
      {R"({"diagnostics":"x","docId":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"diagnostics":"x","docId":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"diagnostics":"x","docId":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"diagnostics":"x","docId":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"diagnostics":null})", "invalid type: null, expected a string"},
      {R"({"diagnostics":["a"]})", "invalid type: sequence, expected a string"},
      {R"(["text"])", "invalid length 1, expected struct Context with 2 elements"},
      {R"([])", "invalid length 0, expected struct Context with 2 elements"},
      {R"(["text",7,8])", "invalid length 3, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Context"},
      {R"(42)", "invalid type: integer `42`, expected struct Context"},
      {R"(null)", "invalid type: null, expected struct Context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A text that is not JSON would throw here, so every case has to be well-formed JSON with its
    // fault in the shape or the values.
    auto read = read_context(Json::parse(c.json));
    // Looks at the first character of the error: an empty string means the text has to be
    // accepted.
    if (*c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    } else {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->diagnostics, c.diagnostics);
      EXPECT_EQ(read->doc_id, c.doc_id);
    }
  }
}

TEST(ReadRequest, ObjectFormWithDefaultsAndIgnoredKeys) {
  // The keys come in another order than the fields, `extra` and `size` are ignored, and the list
  // mixes both forms of a screenshot: `["b","c","d"]` is read as name, type and data.
  auto read = read_request(Json::parse(R"({"message":"m","email":"e","name":"n","extra":[1],
      "screenshots":[{"name":"a.png","type":"image/png","data":"AAAA","size":3},["b","c","d"]]})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->name, "n");
  EXPECT_EQ(read->email, "e");
  EXPECT_EQ(read->message, "m");
  ASSERT_EQ(read->screenshots.size(), 2u);
  EXPECT_EQ(read->screenshots[0].data, "AAAA");
  EXPECT_EQ(read->screenshots[1].name, "b");
  EXPECT_EQ(read->screenshots[1].data, "d");
  // Both switches are off unless the page sends them, so neither the log nor the image is attached
  // by omission.
  EXPECT_FALSE(read->details);
  EXPECT_FALSE(read->image);
}

TEST(ReadRequest, ArrayFormTakesFieldsByPosition) {
  // The positions are name, email, message, screenshots, details, image. The first three are
  // required and the rest may be left off the end, where they take the same defaults as in the
  // object form.
  auto three = read_request(Json::parse(R"(["n","e","m"])"));
  ASSERT_TRUE(three.ok()) << three.error();
  EXPECT_EQ(three->message, "m");
  EXPECT_TRUE(three->screenshots.empty());
  EXPECT_FALSE(three->details);

  // The empty list holds the fourth place, so that the two booleans land on `details` and `image`.
  auto six = read_request(Json::parse(R"(["n","e","m",[],true,true])"));
  ASSERT_TRUE(six.ok()) << six.error();
  EXPECT_TRUE(six->details);
  EXPECT_TRUE(six->image);
}

TEST(ReadRequest, RefusalsNameTheFault) {
  // The length message names all 6 elements even though 3 are enough. Unlike `docId`, an optional
  // field here may be absent but not null: `"image":null` is refused. Faults inside a screenshot
  // are reported in the same words, with its own type's name. Strings are quoted back with quotes
  // and line breaks escaped, as the last case shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["n","e","m",[],false,true,1])", "invalid length 7, expected fewer elements in array"},
      {R"(["n","e"])", "invalid length 2, expected struct Request with 6 elements"},
      {R"({"name":"n","email":"e"})", "missing field `message`"},
      {R"({"email":"e","message":"m"})", "missing field `name`"},
      {R"({"name":"n","email":"e","message":"m","details":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","email":"e","message":"m","image":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"n","email":"e","message":"m","screenshots":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"n","email":"e","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","email":"e","message":"m","screenshots":[{"name":"a","type":"b"}]})",
       "missing field `data`"},
      {R"({"name":"n","email":"e","message":"m","screenshots":[["a","b"]]})",
       "invalid length 2, expected struct Screenshot with 3 elements"},
      {R"({"name":"n","email":"e","message":"m","screenshots":[5]})",
       "invalid type: integer `5`, expected struct Screenshot"},
      {R"(true)", "invalid type: boolean `true`, expected struct Request"},
      {R"("say \"hi\"\n")", "invalid type: string \"say \\\"hi\\\"\\n\", expected struct Request"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    auto read = read_request(Json::parse(json));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), error);
  }
}

}  // namespace
}  // namespace lumenfold
