// Sending a support message to a local HTTPS endpoint that records the request
// and answers scripted replies.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "helpers/https_server.h"
#include "net/https.h"
#include "support/support.h"

namespace lumenfold {
namespace {

using Json = nlohmann::ordered_json;
using test_helpers::HttpsTestServer;

const AppInfo kApp{"1.0.2", "Linux (x86_64)", "0b6f1b5e-3c1d-4a39-9d2e-5f0a7a3c2b11"};
// This address also stands inside the expected texts below, which are written out in full so that
// a change of wording fails a test. Changing it means changing those texts too.
const char* kEmail = "help@lumenfold.test";
const char* kNotOpen =
    "The image isn't open any more, so it can't be sent. Untick it, or open it again and reopen "
    "Contact Support.";
const char* kTooLarge = "The image is too large to send; untick it and email it to help@lumenfold.test instead.";
const char* kFallback = "Your message could not be sent. Please try again, or email help@lumenfold.test.";
const char* kNoConnection =
    "There seems to be no connection. Your message could not be sent. Please try again, or email "
    "help@lumenfold.test.";

// The format and the 8 x 8 size are fillers: the payload carries nothing of the image but its
// bytes.
DocumentLookup open_document(uint64_t id, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return [id, bytes](uint64_t wanted) -> std::optional<SupportDocument> {
    if (wanted != id) return std::nullopt;
    return SupportDocument{"PNG", 8, 8, bytes};
  };
}

std::shared_ptr<const std::vector<uint8_t>> pattern_bytes(size_t size) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(size);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
  // 1792 + 1, which is 1 modulo 256. A lost or shifted block therefore shows in a comparison.
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = uint8_t(i * 7 + i / 251);
  return bytes;
}

Request plain_request() { return Request{"Ada", "ada@example.org", "Hello", {}, false, false}; }

class SendSupport : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its request count runs on from test to test. The tests
  // therefore compare it with a count taken beforehand, not with a fixed number.
  static void SetUpTestSuite() { server_ = new HttpsTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Puts the accepting reply back before each test, since several tests leave the shared server
  // with another one.
  void SetUp() override { server_->reply(200, R"({"ok":true})"); }

  ContactTarget target() const { return {server_->endpoint(), kEmail, server_->ca_file(), 10000}; }
  // The lookup can be left out where the outcome does not depend on an open document.
  Result<void> send(const Request& request, const DocumentLookup& lookup = {}) {
    return post_support_request(kApp, state_, lookup, request, target());
  }

  static HttpsTestServer* server_;
  // Each test gets a new fixture object, so no stored context carries over as the server's count
  // does.
  SupportState state_;
};
HttpsTestServer* SendSupport::server_ = nullptr;

TEST_F(SendSupport, PostsTheExactPayloadWithItsHeaders) {
  store_context(state_, {"  renderer: gl\n", 4});
  // Name, email and message are trimmed at both ends, of Unicode spaces such as U+00A0 and U+3000
  // too, while the line break and indent inside the message stay. The screenshot goes out exactly
  // as given: its name keeps its spaces and its data is not checked to be base64.
  Request request{" Ada Lovelace \n", "\tada@example.org ", "\u00a0Hello,\n  world\u3000",
                  {{" shot 1.png ", "image/png", "not base64!"}}, true, true};
  // Five bytes, including a zero and 0xFF, to show that the image is encoded as binary: the first
  // three become "UE5H" and the last two, padded, "AP8=".
  auto image = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'P', 'N', 'G', 0, 0xFF});
  ASSERT_TRUE(send(request, open_document(4, image)).ok());

  const std::string expected =
      R"j({"source":"app","name":"Ada Lovelace","email":"ada@example.org","message":"Hello,\n  world",)j"
      R"j("app_version":"1.0.2","os":"Linux (x86_64)","install_id":"0b6f1b5e-3c1d-4a39-9d2e-5f0a7a3c2b11",)j"
      R"j("website":"","screenshots":[{"name":" shot 1.png ","type":"image/png","data":"not base64!"}],)j"
      R"j("log":"  renderer: gl\n","image":{"data":"UE5HAP8="}})j";
  // Compared as text, so the order of the keys and the compact form are pinned too. The log keeps
  // the spaces and the line break it was stored with.
  EXPECT_EQ(server_->last_body(), expected);
  auto meta = server_->last_meta();
  EXPECT_EQ(meta["method"], "POST");
  // The target holds the bare endpoint; this path is added by the sender.
  EXPECT_EQ(meta["path"], "/api/contact");
  EXPECT_EQ(server_->last_header("user-agent"), "Lumenfold/1.0.2 (Linux (x86_64))");
  EXPECT_EQ(server_->last_header("content-type"), "application/json");
}

TEST_F(SendSupport, APlainRequestSendsNoLogAndNoImage) {
  // There is a log, and the image it names is open, so what is missing from the body is missing
  // because the request did not ask for it.
  store_context(state_, {"diagnostics that were not asked for", 4});
  ASSERT_TRUE(send(plain_request(), open_document(4, pattern_bytes(10))).ok());
  auto body = Json::parse(server_->last_body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // `log` and `image` are absent altogether, not null, whereas `screenshots` is present even when
  // empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "name", "email", "message", "app_version", "os",
                                            "install_id", "website", "screenshots"}));
  EXPECT_EQ(body["screenshots"], Json::array());
}

TEST_F(SendSupport, TheLogGoesOnlyWhenAskedForAndNotBlank) {
  // `log` is the text expected in the payload; no value means that the key must not be there.
  struct Case {
    bool details;
    const char* diagnostics;
    std::optional<std::string> log;
  };
  // A log of nothing but white space, U+3000 included, counts as blank. One with any text in it is
  // sent untrimmed: the blank test does not alter it.
  const Case cases[] = {
      {true, " \n\t\u3000 ", std::nullopt},
      {true, "", std::nullopt},
      {false, "gpu: none", std::nullopt},
      {true, "  two  words \n", "  two  words \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    store_context(state_, {c.diagnostics, std::nullopt});
    Request request = plain_request();
    request.details = c.details;
    // Builds the body without sending it, since the server has no part in what is checked here.
    auto body = build_contact_payload(kApp, state_, {}, request, kEmail);
    ASSERT_TRUE(body.ok());
    auto payload = Json::parse(body.value());
    if (c.log) EXPECT_EQ(payload["log"], *c.log);
    else EXPECT_FALSE(payload.contains("log"));
  }
}

TEST_F(SendSupport, ThreeScreenshotsAreSentInOrderAndFourRefused) {
  Request request = plain_request();
  for (int i = 1; i <= 3; ++i)
    request.screenshots.push_back({fmt::format("s{}.png", i), "image/png", fmt::format("AAA{}", i)});
  ASSERT_TRUE(send(request).ok());
  auto sent = Json::parse(server_->last_body())["screenshots"];
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["name"], "s3.png");
  EXPECT_EQ(sent[2]["data"], "AAA3");

  // The count is checked before the image, which here would be refused too.
  int before = server_->request_count();
  // The fourth screenshot is the first over the limit. The count of requests checked at the end
  // shows that the refusal comes before anything is sent.
  request.screenshots.push_back({"s4.png", "image/png", "AAA4"});
  request.image = true;
  auto refused = send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "At most 3 screenshots can be sent.");
  EXPECT_EQ(server_->request_count(), before);
}

TEST_F(SendSupport, AnImageOfThreeMillionBytesIsAttachedAndOneMoreRefused) {
  // The limit is on the raw bytes, not on what is sent: 3000000 bytes become 4000000 base64
  // characters and are still accepted.
  auto limit = pattern_bytes(3000000);
  store_context(state_, {"", 12});
  Request request = plain_request();
  request.image = true;
  ASSERT_TRUE(send(request, open_document(12, limit)).ok());
  auto received = server_->last_image();
  ASSERT_TRUE(received);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(*received == std::string(limit->begin(), limit->end()));

  int before = server_->request_count();
  auto refused = send(request, open_document(12, pattern_bytes(3000001)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTooLarge);
  EXPECT_EQ(server_->request_count(), before);
}

TEST_F(SendSupport, AnImageThatIsNoLongerOpenIsRefusedBeforeSending) {
  Request request = plain_request();
  request.image = true;
  auto other_open = open_document(13, pattern_bytes(10));
  int before = server_->request_count();

  // Three ways to the same refusal: the context has no number, its number 12 is not the open 13,
  // or the lookup finds nothing at all. The user sees one text for all of them.
  store_context(state_, {"", std::nullopt});  // nothing was open when support was asked for
  auto no_id = send(request, other_open);
  store_context(state_, {"", 12});  // another image has been opened since
  auto replaced = send(request, other_open);
  auto closed = send(request, [](uint64_t) { return std::optional<SupportDocument>{}; });

  for (const auto* result : {&no_id, &replaced, &closed}) {
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), kNotOpen);
  }
  EXPECT_EQ(server_->request_count(), before);
}

TEST_F(SendSupport, SendsRunningTogetherAreIndependent) {
  int before = server_->request_count();
  std::vector<std::thread> threads;
  // Not `vector<bool>`, which packs several flags into one byte: the threads each write their own
  // element at the same time, and that needs separate memory locations.
  std::vector<char> ok(4, false);
  for (size_t i = 0; i < ok.size(); ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own state, so the server is all that the four sends share.
      SupportState own;
      Request request = plain_request();
      request.message = fmt::format("message {}", i);
      ok[i] = post_support_request(kApp, own, {}, request, target()).ok();
    });
  // The results and the count are read after every thread has ended; reading them earlier would
  // race with the writes.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_EQ(server_->request_count(), before + 4);
}

// A null `error` means success, while an empty string is an expected error text, so the two must
// not be merged.
struct ReplyCase {
  int status;
  const char* body;
  const char* error;  // nullptr: success
};

TEST_F(SendSupport, EveryKindOfReplyGivesItsOutcome) {
  // Success takes both a 2xx status and `ok` as the boolean true: "true" and 1 do not count, nor
  // does `ok` under a 500. Otherwise a string in `error` is shown as it is, even an empty one, and
  // everything else gives the fallback. The body has to be one JSON object and nothing more, so an
  // array around it or text after it makes it unreadable.
  const ReplyCase cases[] = {
      {200, R"({"ok":true})", nullptr},
      {201, R"({"ok":true,"error":"ignored"})", nullptr},
      {204, R"({"ok":true})", kFallback},  // no body may follow a 204
      {500, R"({"ok":true,"error":"Server is resting"})", "Server is resting"},
      {500, R"({"ok":true})", kFallback},
      {200, R"({"ok":false,"error":"Too many messages today"})", "Too many messages today"},
      {200, R"({"ok":"true"})", kFallback},
      {200, R"({"ok":1})", kFallback},
      {200, R"({"ok":false,"error":""})", ""},
      {200, R"({"ok":false,"error":42})", kFallback},
      {400, R"({"error":"E-mail address looks wrong"})", "E-mail address looks wrong"},
      {200, "<html><body>OK</body></html>", kFallback},
      {200, "", kFallback},
      {200, R"([{"ok":true}])", kFallback},
      {200, R"({"ok":true} trailing)", kFallback},
      {404, "<h1>Not Found</h1>", kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    server_->reply(c.status, c.body);
    auto sent = send(plain_request());
    if (!c.error) {
      EXPECT_TRUE(sent.ok()) << sent.error();
    } else {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error(), c.error);
    }
  }
}

TEST_F(SendSupport, RedirectsAreNotFollowed) {
  // The body would read as an acceptance, so the refusal rests on the status. The count rises by
  // one and the last path is still the first one, which shows that the new location was not asked
  // for.
  server_->reply(302, R"({"ok":true})", {{"headers", {{"Location", "/api/elsewhere"}}}});
  int before = server_->request_count();
  auto sent = send(plain_request());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), kFallback);
  EXPECT_EQ(server_->request_count(), before + 1);
  EXPECT_EQ(server_->last_meta()["path"], "/api/contact");
}

TEST_F(SendSupport, NoResponseGivesTheNoConnectionText) {
  // Three ways to get no HTTP status: nothing listens on the port, the certificate is not trusted,
  // and the endpoint is plain HTTP. The last has the right certificate file, so the scheme alone
  // is at fault.
  ContactTarget refused_port{fmt::format("https://127.0.0.1:{}", test_helpers::unused_port()), kEmail, "", 10000};
  ContactTarget untrusted{server_->endpoint(), kEmail, "", 10000};  // the system store only
  ContactTarget plain_http{fmt::format("http://127.0.0.1:{}", server_->port()), kEmail, server_->ca_file(), 10000};
  for (const auto& target : {refused_port, untrusted, plain_http}) {
    SCOPED_TRACE(target.endpoint + (target.ca_file.empty() ? " (system store)" : ""));
    auto sent = post_support_request(kApp, state_, {}, plain_request(), target);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), kNoConnection);
  }
}

TEST_F(SendSupport, TheTimeLimitCoversTheWholeRequest) {
  ContactTarget quick = target();
  // Short enough for both slow replies below to run into it, in place of the 10000 ms the other
  // tests allow.
  quick.timeout_ms = 700;

  // No status before the limit: no connection.
  server_->reply(200, R"({"ok":true})", {{"delay", 3}});
  auto silent = post_support_request(kApp, state_, {}, plain_request(), quick);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), kNoConnection);

  // A status but a body cut short by the limit: the body counts as unreadable,
  // although the half that arrived happens to read as an acceptance.
  server_->reply(200, R"({"ok":true})" + std::string(40, ' '), {{"stall", true}});
  // The reply is 11 characters of JSON and 40 spaces, 51 in all, so half of it already holds the
  // complete object. Parsing what arrived without noticing the cut would report a success.
  auto stalled = post_support_request(kApp, state_, {}, plain_request(), quick);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), kFallback);
}

// A reply over the bound is unreadable, even one that would read as an acceptance.
TEST_F(SendSupport, AnOversizedOrEndlessReplyIsUnreadable) {
  const std::string head = R"({"ok":true,"padding":")";
  // The head, the filling and the two closing characters add up to the bound exactly: 22 + (bound
  // - 24) + 2.
  const std::size_t fill = kMaxJsonReplyBytes - head.size() - 2;
  server_->reply(200, head + std::string(fill, 'x') + R"("})");
  EXPECT_TRUE(send(plain_request()).ok()) << "exactly the bound is read";

  // One more character of filling puts the reply a single byte over the bound, though it is still
  // valid JSON that says `ok`.
  server_->reply(200, head + std::string(fill + 1, 'x') + R"("})");
  auto over = send(plain_request());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kFallback);

  // The server never finishes this text, so the client has to end the read by itself. The
  // half-read `error` must not be shown to the user.
  server_->reply(500, R"({"error":")", {{"endless", true}});
  auto endless = send(plain_request());
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), kFallback);
}

TEST(ContactTargetDefaults, TheBuildsEndpointIsHttps) {
  auto target = default_contact_target({});
  // `rfind` with position 0 can match at the very start alone, so this tests for the prefix.
  EXPECT_EQ(target.endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(target.support_email.find('@'), std::string::npos);
  EXPECT_TRUE(target.ca_file.empty());
  EXPECT_EQ(target.timeout_ms, 60000);

  // The overrides replace the endpoint and the certificate file and leave the address as the build
  // has it, so the error texts name the same address in both.
  TestOverrides overrides;
  overrides.contact_endpoint = "https://127.0.0.1:4431";
  overrides.ca_file = "/tmp/ca.pem";
  auto local = default_contact_target(overrides);
  EXPECT_EQ(local.endpoint, "https://127.0.0.1:4431");
  EXPECT_EQ(local.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(local.support_email, target.support_email);
}

}  // namespace
}  // namespace lumenfold
