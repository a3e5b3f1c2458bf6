// How many more threads the system would start now. Under a limit on the user's
// processes (which counts threads) a thread that can't be had fails its work: the
// pool leaves room for the helper processes its jobs start, and the AVIF encoder
// asks aom for no more workers than there are. Header only: the helper programs
// link nothing of the application.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lumenfold {

// This process's threads as the system counts them (/proc/self/status), read
// without allocating; 0 when unknown.
inline int counted_threads() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return 0;
  text[size] = '\0';
  const char* field = std::strstr(text, "\nThreads:");
  return field ? std::atoi(field + 9) : 0;
}

// Up to `wanted` (at most 256) threads started, each held until all are counted,
// then ended: how many started. They take a small stack and allocate nothing, so
// that counting makes no malloc arena. A joined thread still counts against the
// limit until the system has released it, a moment later, which is waited for (a
// tenth of a second at most).
inline int spare_threads(int wanted) {
  const int before = counted_threads();
  struct Gate {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t opened = PTHREAD_COND_INITIALIZER;
    bool open = false;
  } gate;
  auto wait = [](void* argument) -> void* {
    auto* held = static_cast<Gate*>(argument);
    pthread_mutex_lock(&held->lock);
    while (!held->open) pthread_cond_wait(&held->opened, &held->lock);
    pthread_mutex_unlock(&held->lock);
    return nullptr;
  };
  pthread_attr_t small;
  if (pthread_attr_init(&small) != 0) return 0;
  pthread_attr_setstacksize(&small, 64 * 1024);
  pthread_t started[256];
  int count = 0;
  while (count < std::min(wanted, 256) && pthread_create(&started[count], &small, wait, &gate) == 0) ++count;
  pthread_attr_destroy(&small);
  pthread_mutex_lock(&gate.lock);
  gate.open = true;
  pthread_cond_broadcast(&gate.opened);
  pthread_mutex_unlock(&gate.lock);
  for (int i = 0; i < count; ++i) pthread_join(started[i], nullptr);
  for (int waits = 0; count > 0 && before > 0 && counted_threads() > before && waits < 1000; ++waits) ::usleep(100);
  return count;
}

}  // namespace lumenfold
