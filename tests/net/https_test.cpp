// Replies read into memory within their bound, against a local HTTPS server with
// a test certificate.
#include <gtest/gtest.h>

#include "helpers/https_server.h"
#include "net/https.h"

namespace lumenfold {
namespace {

using test_helpers::HttpsTestServer;

// GoogleTest builds a new fixture for each test, so each gets its own server and no scripted reply
// carries over.
class HttpsExchange : public ::testing::Test {
 protected:
  HttpsRequest request(std::size_t bound = kMaxJsonReplyBytes) const {
    HttpsRequest r;
    r.url = server.endpoint() + "/reply";
    r.ca_file = server.ca_file();
    r.timeout_ms = 15000;
    r.max_body_bytes = bound;
    return r;
  }
  HttpsTestServer server;
};

TEST_F(HttpsExchange, ABodyOverItsBoundIsRefusedWhetherAnnouncedOrNot) {
  const std::size_t bound = kMaxJsonReplyBytes;
  const std::string over = "the response is larger than 64 KiB";
  struct Case {
    const char* name;
    nlohmann::json script;
    const char* error;
    // Tells a refusal based on the announced length, which must read nothing (0), from one made
    // while reading, which may hold up to the bound.
    std::size_t most_read;  // of the body
  };
  const Case cases[] = {
      {"announced, exactly the bound", {{"pad", bound}}, "", bound},
      {"unannounced, exactly the bound", {{"pad", bound}, {"no_length", true}}, "", bound},
      {"announced, one byte over", {{"pad", bound + 1}}, over.c_str(), 0},
      {"unannounced, one byte over", {{"pad", bound + 1}, {"no_length", true}}, over.c_str(), bound},
      {"announced, 50 MiB", {{"pad", 50 << 20}}, over.c_str(), 0},
      {"never ending", {{"endless", true}}, over.c_str(), bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(200, "", c.script);
    HttpsReply reply = https_exchange(request(bound));
    // The status arrives before the body, so it is kept even when the body is refused.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_LE(reply.body.size(), c.most_read);
    // An exact fit must arrive whole: the bound itself is allowed, and one byte more is not.
    if (!*c.error) {
      EXPECT_EQ(reply.body, std::string(bound, 'x'));
    }
  }
}

TEST_F(HttpsExchange, OtherStatusesAreReadOnlyWhenAskedAndWithinTheBound) {
  server.reply(500, R"({"error":"down"})");
  HttpsReply unread = https_exchange(request());
  EXPECT_EQ(unread.status, 500);
  EXPECT_EQ(unread.error, "") << "answered; its body is simply not wanted";
  EXPECT_EQ(unread.body, "");

  HttpsRequest every = request();
  // Without this flag a 500 leaves the body empty and sets no error; with it the body is read
  // under the same bound.
  every.read_every_status = true;
  HttpsReply read = https_exchange(every);
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.body, R"({"error":"down"})");

  // The body starts like JSON and never ends, so the bound has to stop the read on an error status
  // too.
  server.reply(500, R"({"error":")", {{"endless", true}});
  HttpsReply endless = https_exchange(every);
  EXPECT_EQ(endless.status, 500);
  EXPECT_EQ(endless.error, "the response is larger than 64 KiB");
}

}  // namespace
}  // namespace lumenfold
