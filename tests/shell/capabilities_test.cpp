/*
 * Checks how total memory is read from meminfo text and the exact JSON of the capabilities reply,
 * key order included.
 */
#include <gtest/gtest.h>

#include "shell/capabilities.h"

namespace lumenfold {
namespace {

// Kibibytes become bytes, and unreadable or negative amounts give 0. Overflow saturates:
// 18014398509481984 is 2^54, and times 1024 that is 2^64, one past the largest uint64_t.
TEST(Capabilities, TotalMemoryFromMeminfo) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"MemFree:  10 kB\nMemTotal:       16318412 kB\n", 16318412ull * 1024},
      {"MemTotal: 4", 4096},
      {"MemFree: 10 kB\n", 0},
      {"MemTotalX: 10 kB\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemTotal: -5 kB\n", 0},
      {"MemTotal: 99999999999999999999999 kB\n", UINT64_MAX},
      {"MemTotal: 18014398509481984 kB\n", UINT64_MAX},
      {"", 0},
  };
  for (auto [text, bytes] : cases) EXPECT_EQ(total_memory_from_meminfo(text), bytes) << text;
}

TEST(Capabilities, ReplyRecord) {
  EXPECT_EQ(capabilities_json(1024, {true, false}).dump(),
            R"({"platform":"linux","imageOptim":false,"totalMemory":1024,"openHeic":true,"openAvif":false})");
}

}  // namespace
}  // namespace lumenfold
