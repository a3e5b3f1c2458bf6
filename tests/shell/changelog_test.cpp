// The change history download against a local HTTPS server with a test certificate.
#include <gtest/gtest.h>

#include "shell/changelog.h"
#include "helpers/https_server.h"
#include "net/https.h"

namespace lumenfold {
namespace {

using test_helpers::HttpsTestServer;

// The test server's certificate is trusted only through the ca_file handed over here. The 15
// second limit leaves room for a slow machine; tests about time limits build their own source
// instead.
class ChangelogTest : public ::testing::Test {
 protected:
  ChangelogSource source() const { return {server.endpoint(), server.ca_file(), 15000}; }
  HttpsTestServer server;
};

// The version becomes part of the request's path, so slashes, spaces and plus signs are refused,
// and so is a digit outside ASCII, such as the two bytes D9 A1.
TEST(ChangelogVersion, OnlyLettersDigitsDotsAndHyphens) {
  for (const char* bad : {"", "1.0.2 ", " 1.0.2", "1/0", "1.0+build", "1.0.\xd9\xa1", "../x"})
    EXPECT_FALSE(is_version_text(bad)) << bad;
  for (const char* good : {"1.0.2", "2.0.0-beta.1", "V1.0-RC", "1"}) EXPECT_TRUE(is_version_text(good)) << good;
  // Refused before any request: an unreachable origin would fail differently.
  auto refused = fetch_changelog("1.0/../2", {"https://127.0.0.1:1", "", 1000});
  EXPECT_EQ(refused.error(), "not a version number");
}

// Overrides replace the origin and the certificate file but leave the time limit as built. An
// empty ca_file means the system's store is used.
TEST(ChangelogSource, TheBuildsCodeHostUnlessOverridden) {
  auto built = default_changelog_source({});
  EXPECT_TRUE(built.origin.starts_with("https://"));
  EXPECT_TRUE(built.ca_file.empty());
  TestOverrides overrides;
  overrides.code_host = "https://127.0.0.1:4432";
  overrides.ca_file = "/tmp/ca.pem";
  auto local = default_changelog_source(overrides);
  EXPECT_EQ(local.origin, "https://127.0.0.1:4432");
  EXPECT_EQ(local.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(local.timeout_ms, built.timeout_ms);
}

// The text passes through unchanged, so the check for the heading has to tolerate the blank line
// before it. The version 1.0.2 is asked for as the tag v1.0.2.
TEST_F(ChangelogTest, AnswersTheFileAtTheReleaseTag) {
  server.reply(200, "\n# Changelog\n\n## 1.0.2\n- fixes\n");
  auto text = fetch_changelog("1.0.2", source());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "\n# Changelog\n\n## 1.0.2\n- fixes\n") << "leading white space is kept";
  auto meta = server.last_meta();
  EXPECT_EQ(meta["method"], "GET");
  EXPECT_EQ(meta["path"], "/the-marrowgate/lumenfold/-/raw/v1.0.2/CHANGELOG.md");
}

// The status is judged before the body: a 404 is reported as such even with a proper heading. A
// 200 must still hold the heading in its exact case, which keeps a sign-in page from being shown
// as the history.
TEST_F(ChangelogTest, RefusalsOfTheServer) {
  struct Case {
    int status;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {404, "# Changelog", "could not load the changelog (404 Not Found)"},
      {500, "", "could not load the changelog (500 Internal Server Error)"},
      {200, "<!DOCTYPE html><html>sign in</html>", "the changelog was not returned"},
      {200, "# changelog\n", "the changelog was not returned"},
      {200, "# Change", "the changelog was not returned"},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    auto text = fetch_changelog("1.0.2", source());
    ASSERT_FALSE(text.ok()) << c.status << c.body;
    EXPECT_EQ(text.error(), c.error);
  }
}

TEST_F(ChangelogTest, AHistoryOverFourMebibytesIsNotRead) {
  const std::string heading = "# Changelog\n";
  // The heading counts towards the limit: 4194304 - 12 leaves 4194292 bytes of padding for a body
  // of exactly 4 MiB, and one more tips it over.
  const std::size_t fill = kMaxDocumentBytes - heading.size();
  const char* too_large = "could not read the changelog: the response is larger than 4 MiB";
  struct Case {
    const char* name;
    // Shapes the server's reply. Without an announced length the client can find the excess only
    // by counting as it reads, which is also what ends the endless body.
    nlohmann::json script;
    const char* error;  // none: answered whole
  };
  const Case cases[] = {
      {"exactly 4 MiB, unannounced", {{"pad", fill}, {"no_length", true}}, nullptr},
      {"one byte more, unannounced", {{"pad", fill + 1}, {"no_length", true}}, too_large},
      {"50 MiB, announced", {{"pad", 50 << 20}}, too_large},
      {"never ending", {{"endless", true}}, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(200, heading, c.script);
    auto text = fetch_changelog("1.0.2", source());
    if (!c.error) {
      ASSERT_TRUE(text.ok()) << text.error();
      EXPECT_EQ(text.value().size(), kMaxDocumentBytes);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error(), c.error);
    }
  }
}

TEST_F(ChangelogTest, EndlessRedirectsAreAClientFailure) {
  server.reply(302, "", {{"headers", {{"Location", server.endpoint() + "/elsewhere"}}}});
  // The redirect target answers with the same script, so it redirects again
  // until the client gives up; a client error text is answered.
  auto text = fetch_changelog("1.0.2", source());
  ASSERT_FALSE(text.ok());
  // Only the lead is compared, since the rest is the HTTP client's own wording.
  EXPECT_EQ(text.error().rfind("could not load the changelog: ", 0), 0u) << text.error();
}

// The lead tells how far the request got: "could not load" when no answer arrived, "could not
// read" when the body broke off after it had begun.
TEST_F(ChangelogTest, ConnectionAndTimeFailures) {
  auto refused = fetch_changelog("1.0.2", {"https://127.0.0.1:" + std::to_string(test_helpers::unused_port()), server.ca_file(), 15000});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("could not load the changelog: ", 0), 0u) << refused.error();

  // An empty ca_file leaves the test certificate unknown, so the connection fails though the
  // server is running.
  auto untrusted = fetch_changelog("1.0.2", {server.endpoint(), "", 15000});
  ASSERT_FALSE(untrusted.ok()) << "the test certificate is not in the system's store";
  EXPECT_EQ(untrusted.error().rfind("could not load the changelog: ", 0), 0u) << untrusted.error();

  // The delay outlasts the 500 ms limit before the answer begins, so this counts as a failure to
  // load.
  server.reply(200, "# Changelog", {{"delay", 3}});
  auto slow = fetch_changelog("1.0.2", {server.endpoint(), server.ca_file(), 500});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().rfind("could not load the changelog: ", 0), 0u) << slow.error();

  // Here the status and part of the body arrive before the server stalls, so the same kind of time
  // limit ends in a read failure.
  server.reply(200, "# Changelog\n" + std::string(4000, 'x'), {{"stall", true}});
  auto stalled = fetch_changelog("1.0.2", {server.endpoint(), server.ca_file(), 800});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().rfind("could not read the changelog: ", 0), 0u) << stalled.error();
}

// A code with no known phrase stands alone, with no trailing space.
TEST(HttpStatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(299), "299");
}

}  // namespace
}  // namespace lumenfold
