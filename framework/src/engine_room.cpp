// The room the web engine needs to start: address space for its JavaScript engine's
// reservations, and threads for its processes. Measured with the shipped program
// under prlimit (bench/README.md, "The web engine's limits").
#include "framework/engine_room.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace lumenfold::framework {

namespace {

// JavaScriptCore reserves, as it starts, no-reserve writable mappings, counted
// against both the data and the address-space limit: its smallest gigacage of 4 GiB
// and 32 MiB, the 1 GiB pool for compiled code and 32 MiB beside them (5,157 MiB).
// Without the room it aborts inside JSC::initialize(). The room a trial mapping must
// find here, before GTK and the web context have mapped their own: a start needs a
// data limit of about 5,460 MiB (5,400 aborts, 5,450 now and then; 238 MiB of data
// are mapped here) and an address-space limit of about 6,175 MiB (6,100 aborts, 6,150
// now and then; 958 MiB are mapped here).
constexpr std::uint64_t kEngineReserveBytes = 5220ull << 20;

// Threads the window needs of the user's process limit beyond those running here (26,
// the image pool's workers among them): the main window's start took at most 40 more
// (a limit 40 beyond started it, 36 beyond left its web process unable to start), its
// web process 23 of them; another window's web process takes as many again.
constexpr long kEngineThreads = 64;
// GTK starts threads of its own to show a dialog (D-Bus, settings, the font matcher),
// and one it can't have ends the process from inside GLib: 3 are enough.
constexpr long kDialogThreads = 6;

constexpr int kCapSysAdmin = 21;
constexpr int kCapSysResource = 24;

// A field of /proc/self/status ("VmData:", "CapEff:", …), as its text; empty when missing.
std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) {
      std::size_t start = line.find_first_not_of(" \t", name.size());
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

// The size in bytes of a "…: 1234 kB" field of this process's status.
std::uint64_t status_bytes(const char* name) {
  return std::strtoull(status_field(name).c_str(), nullptr, 10) * 1024;
}

std::string size_words(std::uint64_t bytes) {
  const double mib = double(bytes) / double(1 << 20);
  if (mib < 1024) return fmt::format("{:.0f} MiB", mib);
  return fmt::format("{:.1f} GiB", mib / 1024);
}

// The limit's soft value; nothing when unlimited.
std::optional<std::uint64_t> soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return std::uint64_t(limit.rlim_cur);
}

// The memory limit that leaves no room for a mapping like the engine's, in words. A
// trial refused for another reason, which no limit explains, refuses nothing here.
std::optional<std::string> short_memory_limit() {
  const auto data = soft_limit(RLIMIT_DATA);
  const auto space = soft_limit(RLIMIT_AS);
  if (!data && !space) return std::nullopt;
  void* trial = mmap(nullptr, kEngineReserveBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (trial != MAP_FAILED) {
    munmap(trial, kEngineReserveBytes);
    return std::nullopt;
  }
  const auto named = [](const char* limit, std::uint64_t value) {
    return fmt::format("{} of {} ({} bytes)", limit, size_words(value), value);
  };
  if (data && status_bytes("VmData:") + kEngineReserveBytes > *data) {
    return named("data-size limit (ulimit -d, RLIMIT_DATA)", *data);
  }
  if (space && status_bytes("VmSize:") + kEngineReserveBytes > *space) {
    return named("address-space limit (ulimit -v, RLIMIT_AS)", *space);
  }
  return std::nullopt;
}

// The kernel lets a process of root, or one with either capability, start threads
// past the limit.
bool past_process_limit_allowed() {
  if (getuid() == 0) return true;
  const std::uint64_t caps = std::strtoull(status_field("CapEff:").c_str(), nullptr, 16);
  return (caps >> kCapSysAdmin & 1) || (caps >> kCapSysResource & 1);
}

// The threads of every process of this process's real user: what the process limit
// counts.
long threads_of_user() {
  const std::string uid = std::to_string(getuid());
  long threads = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/status";
    std::ifstream in(path);
    std::string line, owner;
    long count = -1;
    while (std::getline(in, line) && (owner.empty() || count < 0)) {
      if (line.rfind("Uid:", 0) == 0) std::istringstream(line.substr(4)) >> owner;  // the real one comes first
      else if (line.rfind("Threads:", 0) == 0) count = std::strtol(line.c_str() + 8, nullptr, 10);
    }
    if (owner == uid && count > 0) threads += count;
  }
  closedir(proc);
  return threads;
}

struct ThreadRoom {
  long limit = 0;
  long running = 0;
};

// The threads of the whole system (the count after the slash in /proc/loadavg), which
// the user's can't pass; read at once, where the user's take a read of every process.
long threads_of_system() {
  std::ifstream in("/proc/loadavg");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t slash = text.find('/');
  return slash == std::string::npos ? LONG_MAX : std::strtol(text.c_str() + slash + 1, nullptr, 10);
}

// The process limit and the user's threads, when the limit binds this process and
// may leave less than `needed`.
std::optional<ThreadRoom> thread_room(long needed) {
  const auto limit = soft_limit(RLIMIT_NPROC);
  if (!limit || past_process_limit_allowed()) return std::nullopt;
  const long value = long(std::min<std::uint64_t>(*limit, LONG_MAX / 2));
  if (value - threads_of_system() >= needed) return std::nullopt;
  return ThreadRoom{value, threads_of_user()};
}

}  // namespace

std::optional<std::string> web_engine_refusal(const std::string& product, const std::string& mcp_command) {
  std::string limit;
  std::string need;
  if (auto memory = short_memory_limit()) {
    limit = *memory;
    need = fmt::format("its web engine reserves about {} of address space as it starts",
                       size_words(kEngineReserveBytes));
  } else if (auto room = thread_room(kEngineThreads); room && room->limit - room->running < kEngineThreads) {
    limit = fmt::format("process limit of {} (ulimit -u, RLIMIT_NPROC)", room->limit);
    need = fmt::format("its web engine needs about {} threads beside the {} this user runs already", kEngineThreads,
                       room->running);
  } else {
    return std::nullopt;
  }
  return fmt::format("{}'s window can't start under this process's {}: {}. Raise the limit to use the window; "
                     "`{}` (the server for AI clients) runs under it.",
                     product, limit, need, mcp_command);
}

void show_start_refusal(const std::string& product, const std::string& text) {
  if (auto room = thread_room(kDialogThreads); room && room->limit - room->running < kDialogThreads) return;
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             (product + " can't open its window").c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace lumenfold::framework
