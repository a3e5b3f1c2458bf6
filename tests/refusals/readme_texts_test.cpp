// The refusals README.md quotes, each found among the texts the program gives for
// the README's own examples: a quote that drifts from the program's words, or a new
// quote with no example here, fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/job_failure.h"
#include "common/json.h"
#include "config/config.h"
#include "helpers/temp_env.h"
#include "mcp/mcp.h"
#include "pipeline/formats.h"
#include "pipeline/job_refusal.h"

namespace lumenfold {
namespace {

using test_helpers::ScopedEnv;
using test_helpers::TempDir;

// The leads of the program's refusals; a quote elsewhere in the README that starts
// with one is a refusal too.
constexpr const char* kRefusalLeads[] = {"Couldn't ", "Parse error", "Invalid Request", "These preferences",
                                         "Lumenfold's MCP server"};

std::string section(const std::string& readme, const std::string& heading) {
  const size_t start = readme.find("\n## " + heading + "\n");
  if (start == std::string::npos) return {};
  const size_t end = readme.find("\n## ", start + 1);
  return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The double-quoted texts of markdown, code spans left out (their quotes are JSON's)
// and a quote's line breaks read as spaces.
std::vector<std::string> quotes(std::string text) {
  text = std::regex_replace(text, std::regex("`[^`]*`"), "");
  text = std::regex_replace(text, std::regex("\n"), " ");
  std::vector<std::string> found;
  const std::regex quoted("\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

// Every quote of the Limits section, and the README's other quotes that read as refusals.
std::vector<std::string> quoted_refusals(const std::string& readme) {
  std::vector<std::string> refusals = quotes(section(readme, "Limits"));
  for (const std::string& quote : quotes(readme))
    for (const char* lead : kRefusalLeads)
      if (quote.starts_with(lead) && std::find(refusals.begin(), refusals.end(), quote) == refusals.end())
        refusals.push_back(quote);
  return refusals;
}

// Whether the program's text reads as the quote, whose "…" stands for any text.
bool reads_as(const std::string& own, const std::string& quote) {
  std::string pattern;
  for (size_t i = 0; i < quote.size();) {
    if (quote.compare(i, 3, "\u2026") == 0) {
      pattern += ".*";
      i += 3;
      continue;
    }
    if (std::string("\\^$.|?*+()[]{}").find(quote[i]) != std::string::npos) pattern += '\\';
    pattern += quote[i++];
  }
  return std::regex_match(own, std::regex(pattern));
}

std::string tool_call(const char* tool, const Json& arguments) {
  return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// The text of an answer's error, or of its tool result's first content.
std::string answer_text(const Json& answer) {
  if (const Json* error = json_member(answer, "error")) return error->value("message", "");
  return answer["result"]["content"][0].value("text", "");
}

// The answers the server writes for `input`, read as its stdio loop reads it.
std::vector<Json> served(const TempDir& dir, const std::string& input) {
  const std::filesystem::path in = dir / "input", out = dir / "output";
  test_helpers::write_text(in, input);
  const int input_fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int output_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  serve_mcp(input_fd, output_fd);
  close(input_fd);
  close(output_fd);
  std::vector<Json> answers;
  std::istringstream lines(test_helpers::read_text(out));
  for (std::string line; std::getline(lines, line);) answers.push_back(parse_json_text(line).value());
  return answers;
}

// A picture of the job's own.
JobShape picture(uint32_t width, uint32_t height, bool opaque = true) {
  JobShape shape;
  shape.width = width, shape.height = height, shape.owned = true, shape.opaque = opaque;
  shape.trim_box = {0, 0, width, height};
  return shape;
}

// Settings to `format`, resized to `resize` if given.
Settings to(Format format, std::optional<std::pair<uint32_t, uint32_t>> resize = std::nullopt) {
  Settings settings;
  settings.format = format;
  settings.resize = resize;
  return settings;
}

// What the program says for each example the README gives.
std::vector<std::string> program_refusals() {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  ScopedEnv home("HOME", dir.path().string());
  std::vector<std::string> own;

  // An image file past 1 GiB (sparse: nothing is written), named PATH as the README does.
  const std::filesystem::path large = dir / "large.png";
  test_helpers::write_text(large, "");
  std::filesystem::resize_file(large, (uint64_t(1) << 30) + 1);
  std::string read = answer_text(*answer_mcp_line(tool_call("compress_image", {{"path", large.string()}})));
  if (const size_t at = read.find(large.string()); at != std::string::npos) read.replace(at, large.string().size(), "PATH");
  own.push_back(read);

  own.push_back(kDecodeLimitText);

  // A 1 x 1 picture with transparency to AVIF at 16384 x 16384 on a machine of
  // 23.5 GiB, by a server as it idles on 15 processors.
  JobThreadFacts fifteen;
  fifteen.pool_most = 14, fifteen.aom_workers = 14;
  const ProcessFootprint idle = process_footprint_from_status(
      "VmSize:\t  454324 kB\nVmRSS:\t   52424 kB\nVmData:\t  178888 kB\n", fifteen);
  const JobLimits machine = job_limits(24678064 * uint64_t(1024), {}, idle);
  own.push_back(job_refusal(picture(1, 1, false), to(Format::Avif, std::pair{16384u, 16384u}), machine).value_or(""));
  // A 10000 x 10000 picture to AVIF under an address-space limit of 5 GB.
  const JobLimits address_space = job_limits(24678064 * uint64_t(1024), {std::nullopt, 5000000000, std::nullopt}, idle);
  own.push_back(job_refusal(picture(10000, 10000), to(Format::Avif), address_space).value_or(""));
  own.push_back(job_refusal(picture(16384, 1), to(Format::Webp), machine).value_or(""));

  const std::string long_line(kMaxMcpLineBytes + 1, ' ');
  Json batch = Json::array();
  for (size_t i = 0; i <= kMaxMcpBatchRequests; ++i) batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "ping"}});
  for (const Json& answer : served(dir, long_line + "\n" + batch.dump() + "\n[]\n")) own.push_back(answer_text(answer));

  own.push_back(save_preferences({{"notes", std::string(kMiB, 'x')}}).error());
  EXPECT_TRUE(save_preferences({{"mcpEnabled", false}}).ok());
  own.push_back(answer_text(*answer_mcp_line(tool_call("image_info", {{"path", large.string()}}))));

  // A request that ran out of memory, and a command no thread would start for.
  own.push_back(job_exception_text("answer the request", std::make_exception_ptr(std::bad_alloc())));
  own.push_back(no_thread_text("start the command"));
  return own;
}

TEST(ReadmeTexts, EveryRefusalTheReadmeQuotesIsTheProgramsOwn) {
  const std::vector<std::string> quoted = quoted_refusals(test_helpers::read_text(LUMENFOLD_SOURCE_DIR "/README.md"));
  ASSERT_GE(quoted.size(), 8u) << "the README's Limits section was not found";
  const std::vector<std::string> own = program_refusals();
  for (const std::string& quote : quoted) {
    const bool found = std::any_of(own.begin(), own.end(), [&](const std::string& text) { return reads_as(text, quote); });
    std::string texts;
    for (const std::string& text : own) texts += "\n  " + text;
    EXPECT_TRUE(found) << "the README quotes \"" << quote << "\", which the program does not say; it says:" << texts;
  }
}

}  // namespace
}  // namespace lumenfold
