// A system that refuses what a job asks of it, loaded into a real program with
// LD_PRELOAD, as a memory limit, a thread limit or a full process table would:
//
//   LUMENFOLD_REFUSE_ALLOC_FROM=BYTES  every allocation of at least BYTES fails (malloc,
//                                      calloc, realloc, the aligned ones and anonymous
//                                      mappings made outside the C library)
//   LUMENFOLD_REFUSE_THREADS_AFTER=K   pthread_create fails with EAGAIN after K successes
//                                      (a limit that others reach while the program runs)
//   LUMENFOLD_MAX_THREADS=K            pthread_create fails with EAGAIN while K threads it
//                                      started are running (a limit on threads, as
//                                      RLIMIT_NPROC is for a user that runs nothing else)
//   LUMENFOLD_REFUSE_FORK=1            fork and posix_spawn fail with EAGAIN (a full process table)
//   LUMENFOLD_REFUSE_MEMFD=NAME        memfd_create of a file named NAME fails with EMFILE (a
//                                      process out of descriptors at that moment)
//   LUMENFOLD_FAIL_NTH_ALLOC=K         the Kth allocation (malloc, calloc, realloc and the aligned
//                                      ones, operator new among them) fails, once, counted from the
//                                      start (K=0: none fails, and the count is told on standard
//                                      error at exit), or with
//   LUMENFOLD_FAIL_AFTER_INPUT=TEXT    from the first read of standard input that brings TEXT (a
//                                      request of a given method, read by a server)
//   LUMENFOLD_FAIL_RUN=N               with LUMENFOLD_FAIL_NTH_ALLOC: the N allocations from the
//                                      Kth on fail, as memory that has run out refuses them in a
//                                      row (1 when unset)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static size_t refuse_from = SIZE_MAX;
static long threads_left = -1;  // -1: no limit
static int refuse_fork = 0;
static const char* refused_memfd = NULL;
static long threads_at_once = -1;  // -1: no limit
static atomic_long threads_started;
static atomic_long threads_running;
static long fail_nth = -1;  // -1: none
static long fail_run = 1;
static const char* fail_after_input = NULL;
static atomic_int counting;
static atomic_long allocations;

__attribute__((constructor)) static void read_settings(void) {
  const char* from = getenv("LUMENFOLD_REFUSE_ALLOC_FROM");
  if (from && *from) refuse_from = (size_t)strtoull(from, NULL, 10);
  const char* threads = getenv("LUMENFOLD_REFUSE_THREADS_AFTER");
  if (threads && *threads) threads_left = strtol(threads, NULL, 10);
  const char* at_once = getenv("LUMENFOLD_MAX_THREADS");
  if (at_once && *at_once) threads_at_once = strtol(at_once, NULL, 10);
  const char* fork_text = getenv("LUMENFOLD_REFUSE_FORK");
  refuse_fork = fork_text && *fork_text == '1';
  refused_memfd = getenv("LUMENFOLD_REFUSE_MEMFD");
  const char* nth = getenv("LUMENFOLD_FAIL_NTH_ALLOC");
  if (nth && *nth) fail_nth = strtol(nth, NULL, 10);
  const char* run = getenv("LUMENFOLD_FAIL_RUN");
  if (run && *run) fail_run = strtol(run, NULL, 10);
  if (fail_run < 1) fail_run = 1;
  fail_after_input = getenv("LUMENFOLD_FAIL_AFTER_INPUT");
  if (fail_after_input && !*fail_after_input) fail_after_input = NULL;
  atomic_store(&counting, fail_nth >= 0 && !fail_after_input);
}

__attribute__((destructor)) static void tell_count(void) {
  if (fail_nth != 0) return;
  char text[64];
  const int n = snprintf(text, sizeof text, "refusing_system: %ld allocations\n", atomic_load(&allocations));
  if (n > 0) (void)!syscall(SYS_write, 2, text, (size_t)n);
}

// Whether this allocation is one counted to fail; standard error is told of the first,
// so that a run can tell a refusal from a call that made fewer allocations.
static int nth_refused(void) {
  if (fail_nth < 0 || !atomic_load(&counting)) return 0;
  const long number = atomic_fetch_add(&allocations, 1) + 1;
  if (fail_nth == 0 || number < fail_nth || number - fail_nth >= fail_run) return 0;
  static const char told[] = "refusing_system: allocation refused\n";
  if (number == fail_nth) (void)!syscall(SYS_write, 2, told, sizeof told - 1);
  return 1;
}

static int refused(size_t size) { return size >= refuse_from || nth_refused(); }

ssize_t read(int fd, void* buffer, size_t size) {
  const ssize_t n = syscall(SYS_read, fd, buffer, size);
  if (fd == 0 && n > 0 && fail_after_input && !atomic_load(&counting) &&
      memmem(buffer, (size_t)n, fail_after_input, strlen(fail_after_input)))
    atomic_store(&counting, 1);
  return n;
}

void* malloc(size_t size) {
  if (refused(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (size && count > SIZE_MAX / size) return __libc_calloc(count, size);
  if (refused(count * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) {
  if (refused(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(memory, size);
}

void* memalign(size_t alignment, size_t size) {
  if (refused(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (refused(size)) return ENOMEM;
  void* memory = __libc_memalign(alignment, size);
  if (!memory) return ENOMEM;
  *out = memory;
  return 0;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) && length >= refuse_from) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  return mmap(address, length, protection, flags, fd, offset);
}

typedef int (*CreateThread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* argument;
};

static void thread_ended(void* unused) {
  (void)unused;
  atomic_fetch_sub(&threads_running, 1);
}

static void* counted_thread(void* argument) {
  struct Start start = *(struct Start*)argument;
  __libc_free(argument);
  void* result;
  pthread_cleanup_push(thread_ended, NULL);
  result = start.routine(start.argument);
  pthread_cleanup_pop(1);
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
  static CreateThread real;
  if (!real) real = (CreateThread)dlsym(RTLD_NEXT, "pthread_create");
  if (threads_left >= 0 && atomic_fetch_add(&threads_started, 1) >= threads_left) return EAGAIN;
  if (threads_at_once < 0) return real(thread, attributes, routine, argument);
  if (atomic_fetch_add(&threads_running, 1) >= threads_at_once) {
    atomic_fetch_sub(&threads_running, 1);
    return EAGAIN;
  }
  struct Start* start = __libc_malloc(sizeof *start);
  if (!start) {
    atomic_fetch_sub(&threads_running, 1);
    return EAGAIN;
  }
  start->routine = routine;
  start->argument = argument;
  const int created = real(thread, attributes, counted_thread, start);
  if (created != 0) {
    __libc_free(start);
    atomic_fetch_sub(&threads_running, 1);
  }
  return created;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[]) {
  if (refuse_fork) return EAGAIN;
  static int (*real)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                     char* const[], char* const[]);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "posix_spawn");
  return real(pid, path, actions, attributes, arguments, environment);
}

int memfd_create(const char* name, unsigned int flags) {
  if (refused_memfd && strcmp(name, refused_memfd) == 0) {
    errno = EMFILE;
    return -1;
  }
  static int (*real)(const char*, unsigned int);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "memfd_create");
  return real(name, flags);
}

pid_t fork(void) {
  if (refuse_fork) {
    errno = EAGAIN;
    return -1;
  }
  static pid_t (*real)(void);
  if (!real) real = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  return real();
}
