// lumenfold-bench mcp-line: the MCP server given lines that cost far more than a
// request should, each followed by a ping: time, peak memory, the answers and the
// size of the activity log.
//   --case path         an image_info call with a path of --kib KiB (100 MiB by default)
//   --case batch        one line of just under 1 MiB holding as many tools/list
//                       requests as fit (about 33,800)
//   --case preferences  --calls tool calls while preferences.json holds --mib MiB
//                       (300 by default): one long string, or with --content numbers
//                       an array of small numbers
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/files.h"
#include "mcp/mcp.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":"last","method":"ping"})"
                              "\n";

// A writer of the server's input: it writes its lines, then closes the pipe.
using Feed = std::function<void(int fd)>;

// An image_info call with a path of `kib` KiB.
Feed long_path(int kib) {
  return [kib](int fd) {
    (void)write_all(fd, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"/)");
    const std::string chunk(1024, 'a');
    for (int i = 0; i < kib; ++i) (void)write_all(fd, chunk);
    (void)write_all(fd, std::string(R"("}}})") + "\n" + kPing);
  };
}

// A batch of tools/list requests filling a line up to the line bound.
std::string batch_line() {
  std::string line = "[";
  for (int id = 1;; ++id) {
    const std::string request = R"({"id":)" + std::to_string(id) + R"(,"method":"tools/list"})";
    if (line.size() + request.size() + 2 > kMaxMcpLineBytes) break;
    if (id > 1) line += ',';
    line += request;
  }
  return line + "]";
}

Feed batch(const std::string& line) {
  return [&line](int fd) { (void)write_all(fd, line + "\n" + kPing); };
}

Feed tool_calls(int calls) {
  return [calls](int fd) {
    for (int i = 1; i <= calls; ++i)
      (void)write_all(fd, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                              R"(,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"/none.png"}}})"
                              "\n");
    (void)write_all(fd, kPing);
  };
}

// preferences.json of `mib` MiB that switches the server off: one long string,
// or an array of small numbers, which costs far more once parsed.
bool write_preferences(const fs::path& dir, int mib, bool numbers) {
  fs::create_directories(dir);
  const int fd = ::open((dir / "preferences.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, numbers ? R"({"mcpEnabled":false,"pad":[0)" : R"({"mcpEnabled":false,"pad":")") == 0;
  const std::string chunk = numbers ? [] {
    std::string text;
    while (text.size() < 1024 * 1024) text += ",0";
    return text;
  }()
                                    : std::string(1024 * 1024, 'a');
  for (int i = 0; ok && i < mib; ++i) ok = write_all(fd, chunk) == 0;
  ok = ok && write_all(fd, numbers ? "]}" : "\"}") == 0;
  return ::close(fd) == 0 && ok;
}

uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void print_answers(const fs::path& answers) {
  auto read = read_file(answers);
  if (!read) return;
  const std::string& text = read.value();
  size_t start_of_line = 0;
  for (size_t end; (end = text.find('\n', start_of_line)) != std::string::npos; start_of_line = end + 1) {
    const std::string line = text.substr(start_of_line, end - start_of_line);
    std::printf("  answer: %.150s%s (%zu bytes)\n", line.c_str(), line.size() > 150 ? "…" : "", line.size());
  }
}

// Serves what `feed` writes, in a configuration folder of its own.
int measure(const std::string& what, const Feed& feed, const std::function<bool(const fs::path&)>& prepare = {}) {
  char scratch[] = "/tmp/lumenfold-bench-line-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  setenv("XDG_CONFIG_HOME", scratch, 1);
  const fs::path app_dir = fs::path(scratch) / "net.brackwell.lumenfold";
  if (prepare && !prepare(app_dir)) return 1;
  const fs::path answers = fs::path(scratch) / "answers";
  int output = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pipe_ends[2];
  if (output < 0 || ::pipe(pipe_ends) != 0) return 1;

  reset_peak_rss();
  const long rss_before = peak_rss_kb();
  const double start = now_ms();
  std::thread writer([&] {
    feed(pipe_ends[1]);
    ::close(pipe_ends[1]);
  });
  serve_mcp(pipe_ends[0], output);
  const double ms = now_ms() - start;
  writer.join();
  ::close(pipe_ends[0]);
  ::close(output);

  std::printf("%s, then a ping: %.0f ms, peak RSS %ld MiB (%ld MiB before)\n", what.c_str(), ms, peak_rss_kb() / 1024,
              rss_before / 1024);
  std::printf("activity log: %llu bytes, previous generation %llu bytes\n",
              (unsigned long long)size_or_zero(app_dir / "mcp-log.jsonl"),
              (unsigned long long)size_or_zero(app_dir / "mcp-log.1.jsonl"));
  print_answers(answers);
  fs::remove_all(scratch);
  return 0;
}

int run_mcp_line(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const std::string which = options.get("case", "path");
  if (which == "path") {
    const int kib = std::stoi(options.get("kib", "102400"));
    return measure("a request line with a path of " + std::to_string(kib) + " KiB", long_path(kib));
  }
  if (which == "batch") {
    const std::string line = batch_line();
    return measure("a batch line of " + std::to_string(line.size()) + " bytes", batch(line));
  }
  if (which == "preferences") {
    const int mib = std::stoi(options.get("mib", "300"));
    const int calls = std::stoi(options.get("calls", "3"));
    const bool numbers = options.get("content", "string") == "numbers";
    return measure(std::to_string(calls) + " tool calls with a preferences.json of " + std::to_string(mib) + " MiB (" +
                       (numbers ? "numbers" : "one string") + ")",
                   tool_calls(calls), [&](const fs::path& dir) { return write_preferences(dir, mib, numbers); });
  }
  std::fprintf(stderr, "mcp-line: unknown case %s\n", which.c_str());
  return 2;
}

const bool registered =
    register_command("mcp-line",
                     "mcp-line [--case path|batch|preferences] [--kib 102400] [--mib 300] [--calls 3] "
                     "[--content string|numbers]",
                     run_mcp_line);

}  // namespace
}  // namespace lumenfold::bench
