// lumenfold-bench mcp-line: the MCP server given one long request line (an
// image_info call with a path of 100 MiB by default) and a ping after it: time,
// peak memory, the answers and the size of the activity log.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.h"
#include "mcp/mcp.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

// Writes the request line with a path of `kib` KiB, then a ping, and closes the pipe.
void feed(int fd, int kib) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"image_info","arguments":{"path":"/)";
  (void)write_all(fd, head);
  const std::string chunk(1024, 'a');
  for (int i = 0; i < kib; ++i) (void)write_all(fd, chunk);
  (void)write_all(fd, std::string(R"("}}})") + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n");
  ::close(fd);
}

uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

int run_mcp_line(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  const int kib = std::stoi(options.get("kib", "102400"));

  char scratch[] = "/tmp/lumenfold-bench-line-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  setenv("XDG_CONFIG_HOME", scratch, 1);
  const std::filesystem::path answers = std::filesystem::path(scratch) / "answers";
  int output = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int pipe_ends[2];
  if (output < 0 || ::pipe(pipe_ends) != 0) return 1;

  reset_peak_rss();
  const long rss_before = peak_rss_kb();
  const double start = now_ms();
  std::thread writer(feed, pipe_ends[1], kib);
  serve_mcp(pipe_ends[0], output);
  const double ms = now_ms() - start;
  writer.join();
  ::close(pipe_ends[0]);
  ::close(output);

  const std::filesystem::path log_dir = std::filesystem::path(scratch) / "net.brackwell.lumenfold";
  std::printf("a request line with a path of %d KiB, then a ping: %.0f ms, peak RSS %ld MiB (%ld MiB before)\n", kib, ms,
              peak_rss_kb() / 1024, rss_before / 1024);
  std::printf("activity log: %llu bytes, previous generation %llu bytes\n",
              (unsigned long long)size_or_zero(log_dir / "mcp-log.jsonl"),
              (unsigned long long)size_or_zero(log_dir / "mcp-log.1.jsonl"));
  if (auto read = read_file(answers)) {
    const std::string& text = read.value();
    size_t start_of_line = 0;
    for (size_t end; (end = text.find('\n', start_of_line)) != std::string::npos; start_of_line = end + 1) {
      const std::string line = text.substr(start_of_line, end - start_of_line);
      std::printf("  answer: %.150s%s (%zu bytes)\n", line.c_str(), line.size() > 150 ? "…" : "", line.size());
    }
  }
  std::filesystem::remove_all(scratch);
  return 0;
}

const bool registered = register_command("mcp-line", "mcp-line [--kib 102400]", run_mcp_line);

}  // namespace
}  // namespace lumenfold::bench
