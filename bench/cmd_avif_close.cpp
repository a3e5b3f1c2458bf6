// lumenfold-bench avif-close: how long the AVIF encoder's process of a desktop render
// goes on once its render is no longer wanted (a close, a newer render) or the
// program ends.
//
//   lumenfold-bench avif-close [--then close|render|exit] [--quality 80] [--compression fast] FILE
//
// Opens FILE as the desktop does, renders it to AVIF on a thread of its own and, once
// the encoder's process runs (a child of this one), closes the document,
// asks for a newer (lossless WebP, 1 pixel wide) render, or ends the process with
// _exit as the desktop program does at its end. Prints the seconds from then until
// the child is gone, until the render answered and until the encoder lock was free
// (for exit: a process of its own is ended, and its child looked for from here).
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "pipeline/document.h"
#include "pipeline/encoders.h"
#include "runner.h"

namespace lumenfold::bench {
namespace {

// The first child of this process, 0 while it has none.
pid_t first_child() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + entry->d_name + "/children");
    if (children >> found) break;
    found = 0;
  }
  ::closedir(tasks);
  return found;
}

// Gone, or ended and waiting only to be collected.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

Settings avif_settings(const Options& options) {
  Settings s;
  s.format = Format::Avif;
  s.quality = uint8_t(std::stoi(options.get("quality", "80")));
  const std::string compression = options.get("compression", "fast");
  s.compression = compression == "best" ? Compression::Best
                  : compression == "better" ? Compression::Better
                                            : Compression::Fast;
  return s;
}

// Opens the file and starts its AVIF render; the child's number once it runs.
pid_t start_render(DocumentState& state, const std::string& file, const Settings& settings, uint64_t& id,
                   std::future<Result<std::vector<uint8_t>>>& rendering) {
  auto opened = open_image(state, file, run_inline);
  if (!opened.ok()) {
    std::fprintf(stderr, "avif-close: %s\n", opened.error().c_str());
    return 0;
  }
  id = opened.value()["id"].get<uint64_t>();
  rendering = std::async(std::launch::async, [&state, id, settings] { return render(state, id, settings, run_inline); });
  pid_t child = 0;
  while (!(child = first_child())) {
    if (rendering.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      std::fprintf(stderr, "avif-close: the render ended before its encoder's process was seen\n");
      return 0;
    }
    nap();
  }
  return child;
}

int at_exit(const std::string& file, const Settings& settings) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 1;
  const pid_t program = ::fork();
  if (program < 0) return 1;
  if (program == 0) {
    DocumentState state;
    uint64_t id = 0;
    std::future<Result<std::vector<uint8_t>>> rendering;
    const pid_t child = start_render(state, file, settings, id, rendering);
    [[maybe_unused]] const ssize_t written = ::write(pipe_ends[1], &child, sizeof child);
    ::_exit(0);  // as the desktop program ends, its jobs still running
  }
  ::close(pipe_ends[1]);
  pid_t child = 0;
  if (::read(pipe_ends[0], &child, sizeof child) != ssize_t(sizeof child) || child == 0) return 1;
  const double start = now_ms();
  ::waitpid(program, nullptr, 0);
  while (!ended(child) && now_ms() - start < 120'000) nap();
  std::printf("exit: the encoder's child %s %.3f s after the program's end\n", ended(child) ? "was gone" : "still ran",
              (now_ms() - start) / 1000);
  return ended(child) ? 0 : 1;
}

int run_avif_close(const std::vector<std::string>& args) {
  const Options options = parse_options(args);
  if (options.positional.size() != 1) {
    std::fprintf(stderr, "avif-close: one input file\n");
    return 2;
  }
  const std::string file = options.positional[0];
  const std::string then = options.get("then", "close");
  const Settings settings = avif_settings(options);
  if (then == "exit") return at_exit(file, settings);

  DocumentState state;
  uint64_t id = 0;
  std::future<Result<std::vector<uint8_t>>> rendering;
  const pid_t child = start_render(state, file, settings, id, rendering);
  if (!child) return 1;
  const double start = now_ms();
  std::future<Result<std::vector<uint8_t>>> newer;
  if (then == "render") {
    Settings webp;
    webp.method = Method::Original;
    webp.format = Format::Webp;
    webp.resize = std::pair{1u, 1u};
    newer = std::async(std::launch::async, [&state, id, webp] { return render(state, id, webp, run_inline); });
  } else {
    close_image(state);
  }
  double child_gone = -1, render_answered = -1, lock_free = -1;
  while (child_gone < 0 || render_answered < 0 || lock_free < 0) {
    const double at = (now_ms() - start) / 1000;
    if (child_gone < 0 && ended(child)) child_gone = at;
    if (render_answered < 0 && rendering.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
      render_answered = at;
    if (lock_free < 0 && avif_encoder_lock().try_lock()) {
      avif_encoder_lock().unlock();
      lock_free = at;
    }
    nap();
  }
  const auto answer = rendering.get();
  std::printf("%s: child gone after %.3f s, render answered after %.3f s (%s), lock free after %.3f s\n",
              then.c_str(), child_gone, render_answered, answer.ok() ? "encoded" : answer.error().c_str(), lock_free);
  if (newer.valid()) {
    const auto newer_answer = newer.get();
    std::printf("  the newer render: %s after %.3f s\n", newer_answer.ok() ? "answered" : newer_answer.error().c_str(),
                (now_ms() - start) / 1000);
  }
  return 0;
}

const bool registered = register_command(
    "avif-close", "avif-close [--then close|render|exit] [--quality 80] [--compression fast] FILE", run_avif_close);

}  // namespace
}  // namespace lumenfold::bench
