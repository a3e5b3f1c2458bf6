// Test helper: waits on a condition that another thread or process brings about,
// never on a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lumenfold::test_helpers {

// Waits (a minute at most, for a loaded machine) until `done` holds; false if it never did.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lumenfold::test_helpers
