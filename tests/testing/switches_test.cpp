// The test program's switches: the overrides count only in a run started for tests.
#include "testing/switches.h"

#include <map>
#include <utility>
#include <string>

#include <gtest/gtest.h>

namespace lumenfold {
namespace {

// Runs read_test_switches over a map in place of the process environment, so the result does not
// depend on the machine's own variables. A missing name gives nullptr, as getenv does, while a
// name set to an empty value gives a pointer to "". ConsoleMessagesInAnyRun needs that difference.
TestOverrides read(const std::map<std::string, std::string>& environment) {
  return read_test_switches([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

// Each value differs from what an ignored switch leaves behind, so a leaked override shows.
// LUMENFOLD_AUTOMATION is left out because each test sets it on its own copy.
const std::map<std::string, std::string> kAll = {
    {"LUMENFOLD_TEST_CONTACT_ENDPOINT", "https://127.0.0.1:4431"},
    {"LUMENFOLD_TEST_CODE_HOST", "https://127.0.0.1:4432"},
    {"LUMENFOLD_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:4433/latest.json"},
    {"LUMENFOLD_TEST_UPDATE_PUBKEY", "RWQ="},
    {"LUMENFOLD_TEST_CA_FILE", "/tmp/ca.pem"},
    {"LUMENFOLD_TEST_DIALOGS", "/tmp/answers.json"},
    {"LUMENFOLD_TEST_AVIF_ENCODER", "abort"},
};

TEST(TestSwitches, IgnoredUnlessStartedForTests) {
  // Near misses of "1": the match is exact, so "1 " with its trailing space does not count either.
  for (const char* automation : {"", "0", "yes", "1 ", "true"}) {
    auto environment = kAll;
    // The empty entry stands for the variable not being set at all, not for one set to "".
    if (*automation) environment["LUMENFOLD_AUTOMATION"] = automation;
    TestOverrides overrides = read(environment);
    SCOPED_TRACE(automation);
    EXPECT_FALSE(overrides.automation);
    EXPECT_TRUE(overrides.contact_endpoint.empty());
    EXPECT_TRUE(overrides.code_host.empty());
    EXPECT_TRUE(overrides.update_endpoint.empty());
    EXPECT_TRUE(overrides.update_pubkey.empty());
    EXPECT_TRUE(overrides.ca_file.empty());
    EXPECT_TRUE(overrides.dialog_answers.empty());
    // An enum has no empty state, so being ignored means Encodes here, although kAll asks for
    // "abort".
    EXPECT_EQ(overrides.avif_encoder, TestOverrides::AvifEncoderEnd::Encodes);
  }
}

TEST(TestSwitches, ReadInARunStartedForTests) {
  auto environment = kAll;
  environment["LUMENFOLD_AUTOMATION"] = "1";
  TestOverrides overrides = read(environment);
  EXPECT_TRUE(overrides.automation);
  EXPECT_EQ(overrides.contact_endpoint, "https://127.0.0.1:4431");
  EXPECT_EQ(overrides.code_host, "https://127.0.0.1:4432");
  EXPECT_EQ(overrides.update_endpoint, "https://127.0.0.1:4433/latest.json");
  EXPECT_EQ(overrides.update_pubkey, "RWQ=");
  EXPECT_EQ(overrides.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(overrides.dialog_answers, "/tmp/answers.json");
  EXPECT_EQ(overrides.avif_encoder, TestOverrides::AvifEncoderEnd::Aborts);

  // Starting for tests changes no override by itself: the unset ones keep their defaults.
  TestOverrides none = read({{"LUMENFOLD_AUTOMATION", "1"}});
  EXPECT_TRUE(none.automation);
  EXPECT_TRUE(none.contact_endpoint.empty());
  EXPECT_TRUE(none.ca_file.empty());
  EXPECT_TRUE(none.dialog_answers.empty());
  EXPECT_EQ(none.avif_encoder, TestOverrides::AvifEncoderEnd::Encodes);

  // Only the exact words make the encoder end so.
  using End = TestOverrides::AvifEncoderEnd;
  // Case and spaces matter: "Abort" and "kill " fall back to Encodes, as do unknown words and "".
  const std::pair<const char*, End> values[] = {{"abort", End::Aborts}, {"crash", End::Crashes},
                                                {"kill", End::IsKilled}, {"", End::Encodes},
                                                {"1", End::Encodes}, {"Abort", End::Encodes},
                                                {"kill ", End::Encodes}};
  for (const auto& [value, end] : values)
    EXPECT_EQ(read({{"LUMENFOLD_AUTOMATION", "1"}, {"LUMENFOLD_TEST_AVIF_ENCODER", value}}).avif_encoder, end)
        << value;
}

TEST(TestSwitches, ConsoleMessagesInAnyRun) {
  EXPECT_FALSE(read({}).console_messages);
  // Presence alone turns this on, even with an empty value and without LUMENFOLD_AUTOMATION.
  EXPECT_TRUE(read({{"LUMENFOLD_CONSOLE", ""}}).console_messages);
  EXPECT_TRUE(read({{"LUMENFOLD_CONSOLE", "1"}, {"LUMENFOLD_AUTOMATION", "1"}}).console_messages);
}

}  // namespace
}  // namespace lumenfold
