#include "refusals/failing_allocations.h"

#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace lumenfold::failing_allocations {

namespace {

std::atomic<uint64_t> made{0};
std::atomic<uint64_t> failing_at{0};  // 0: none
std::atomic<bool> reached{false};
thread_local bool looking = false;

// The address ranges of this program's functions whose symbol holds `part`, from its
// own symbol table (the functions are local to the program in some builds).
std::vector<std::pair<uintptr_t, uintptr_t>> functions_named(const char* part) {
  std::ifstream file("/proc/self/exe", std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  if (image.size() < sizeof(Elf64_Ehdr)) return ranges;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
  uintptr_t base = 0;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) {
    *static_cast<uintptr_t*>(out) = info->dlpi_addr;
    return 1;  // the first is the program itself
  }, &base);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const char* names = image.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k)
      if (ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC && std::strstr(names + symbols[k].st_name, part))
        ranges.emplace_back(base + symbols[k].st_value, base + symbols[k].st_value + symbols[k].st_size);
  }
  return ranges;
}

// The JSON library's destructor allocates to take a value's children apart and ends
// the process when that fails: no job can catch it.
const std::vector<std::pair<uintptr_t, uintptr_t>> json_destructors = functions_named("json_value7destroy");

// Whether the allocation is made by one of those destructors: it is passed over and
// the next one fails instead.
bool made_by_a_json_destructor() {
  looking = true;
  void* frames[64];
  const int depth = backtrace(frames, 64);
  bool found = false;
  for (int i = 0; i < depth && !found; ++i) {
    const auto at = reinterpret_cast<uintptr_t>(frames[i]);
    for (const auto& [start, end] : json_destructors) found = found || (at > start && at <= end);
  }
  looking = false;
  return found;
}

}  // namespace

// Counts one allocation; true when it is the one to fail.
bool refuse_this_one() {
  if (looking) return false;
  const uint64_t number = made.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t target = failing_at.load(std::memory_order_relaxed);
  if (target == 0 || number != target) return false;
  if (made_by_a_json_destructor()) {
    failing_at.store(target + 1);
    return false;
  }
  reached.store(true);
  return true;
}

namespace {

// backtrace loads its unwinder on first use, which allocates: done before any test.
[[maybe_unused]] const bool unwinder_loaded = [] {
  void* frames[4];
  backtrace(frames, 4);
  return true;
}();

}  // namespace

void arm(uint64_t nth) {
  reached.store(false);
  made.store(0);
  failing_at.store(nth);
}

bool disarm() {
  failing_at.store(0);
  return reached.exchange(false);
}

uint64_t counted() { return made.load(); }
void count_from_now() { made.store(0); }

}  // namespace lumenfold::failing_allocations

using lumenfold::failing_allocations::refuse_this_one;

#if defined(__SANITIZE_ADDRESS__)

// operator new in every form, on the sanitizer's malloc.
namespace {

void* allocate(std::size_t size) {
  if (refuse_this_one()) throw std::bad_alloc();
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (refuse_this_one()) throw std::bad_alloc();
  const auto align = std::size_t(alignment);
  void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (!memory) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }

#else

// malloc and its kin, on the C library's own allocator.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(memory, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  if (refuse_this_one()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  void* memory = memalign(alignment, size);
  if (!memory) return ENOMEM;
  *out = memory;
  return 0;
}
void free(void* memory) { __libc_free(memory); }
}

#endif
