// Test helper: run work on the GLib main loop after a delay.
#pragma once

#include <glib.h>

#include <functional>

namespace lumenfold::test_helpers {

inline void after(unsigned ms, std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace lumenfold::test_helpers
