// The update feed's settings and the HTTPS client handed to the framework's
// updater, against a local HTTPS server with a test certificate.
#include <gtest/gtest.h>


#include "config/config.h"
#include "helpers/https_server.h"
#include "shell/updates.h"

namespace lumenfold {
namespace {

namespace fw = framework;
using test_helpers::HttpsTestServer;

// Keeps what a sink was handed. `starts` is a list so that a test can tell no call from one call
// or several; an entry without a value means the length was not announced.
struct Received {
  std::vector<std::optional<std::uint64_t>> starts;
  std::string body;
};

// The callbacks hold `received` by reference, so it must outlive the fetch. Both data callbacks
// return true to accept what comes; a test that wants the transfer ended passes its own
// `keep_going`.
fw::FetchSink sink_into(Received& received, std::function<bool()> keep_going = [] { return true; }) {
  fw::FetchSink sink;
  sink.on_start = [&received](std::optional<std::uint64_t> length) {
    received.starts.push_back(length);
    return true;
  };
  sink.on_data = [&received](const std::uint8_t* data, std::size_t size) {
    received.body.append(reinterpret_cast<const char*>(data), size);
    return true;
  };
  sink.keep_going = std::move(keep_going);
  return sink;
}

class UpdateFetcherTest : public ::testing::Test {
 protected:
  fw::FetchRequest request(const std::string& path = "/latest.json") const {
    return {server.endpoint() + path, "Lumenfold/1.0.2 (Linux; x86_64) updater", 15000, 15000};
  }
  // Declared before `fetch`, whose initializer reads the server's certificate file: members are
  // initialized in the order they are declared.
  HttpsTestServer server;
  fw::Fetcher fetch = https_fetcher(server.ca_file());
};

TEST_F(UpdateFetcherTest, StreamsASuccessfulAnswerWithTheUserAgent) {
  // The sink appends each piece, so the comparison holds however many `on_data` calls the 200000
  // bytes arrive in.
  const std::string body(200000, 'u');
  server.reply(200, body);
  Received received;
  auto status = fetch(request(), sink_into(received));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(received.body, body);
  // The start must be reported exactly once, with the announced length of 200000.
  ASSERT_EQ(received.starts.size(), 1u);
  EXPECT_EQ(received.starts[0], std::optional<std::uint64_t>(body.size()));
  EXPECT_EQ(server.last_meta()["method"], "GET");
  EXPECT_EQ(server.last_meta()["path"], "/latest.json");
  EXPECT_EQ(server.last_header("user-agent"), "Lumenfold/1.0.2 (Linux; x86_64) updater");
}

TEST_F(UpdateFetcherTest, AnotherStatusIsAnsweredWithoutItsBody) {
  server.reply(404, "not here");
  Received received;
  auto status = fetch(request(), sink_into(received));
  // A 404 is still a completed fetch: the result holds the status, not an error, and the sink is
  // never started.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 404);
  EXPECT_TRUE(received.starts.empty());
  EXPECT_EQ(received.body, "");
}

TEST_F(UpdateFetcherTest, RefusesPlainHttpAndUntrustedPeers) {
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json";
  // The first request goes over HTTPS and is answered with a redirect to the same port over plain
  // HTTP. A count that stays at 1 shows that the second hop was not made.
  server.reply(302, "", {{"headers", {{"Location", plain}}}});
  Received redirected;
  auto refused = fetch(request(), sink_into(redirected));
  ASSERT_FALSE(refused) << "a redirect to plain HTTP is not followed";
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_TRUE(redirected.starts.empty());

  fw::FetchRequest direct = request();
  direct.url = plain;
  EXPECT_FALSE(fetch(direct, sink_into(redirected)));
  EXPECT_EQ(server.request_count(), 1) << "plain HTTP is never spoken";

  // Back to a good answer, so that the redirect set above cannot be what makes the next fetch
  // fail.
  server.reply(200, "{}");
  auto untrusted = https_fetcher("")(request(), sink_into(redirected));
  EXPECT_FALSE(untrusted) << "the test certificate is not in the system's store";
}

TEST_F(UpdateFetcherTest, TheSinkCanStopTheTransfer) {
  server.reply(200, std::string(4000, 'x'), {{"stall", true}});
  Received received;
  // `keep_going` refuses from its first call, so the fetch ends in an error instead of a status
  // and none of the 4000 bytes reaches the sink.
  auto stopped = fetch(request(), sink_into(received, [] { return false; }));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(received.body, "");
}

TEST(UpdateSettings, TheBuildsFeedAndTheTestOverrides) {
  auto built = update_settings(TestOverrides{});
  EXPECT_TRUE(built.endpoint.starts_with("https://"));
  EXPECT_TRUE(built.endpoint.ends_with(
      "/api/v4/projects/the-marrowgate%2Flumenfold/packages/generic/lumenfold/latest/latest.json"));
  EXPECT_EQ(built.user_agent, std::string("Lumenfold/") + kVersion + " (Linux; " + architecture_name() + ") updater");
  EXPECT_TRUE(built.fetcher);

  // Overriding the endpoint and the key must leave the user agent as the build has it, so the test
  // server sees the same header as the real feed.
  TestOverrides overrides;
  overrides.update_endpoint = "https://127.0.0.1:9/latest.json";
  overrides.update_pubkey = "dGVzdA==";
  auto for_tests = update_settings(overrides);
  EXPECT_EQ(for_tests.endpoint, "https://127.0.0.1:9/latest.json");
  EXPECT_EQ(for_tests.public_key, "dGVzdA==");
  EXPECT_EQ(for_tests.user_agent, built.user_agent);
}

}  // namespace
}  // namespace lumenfold
