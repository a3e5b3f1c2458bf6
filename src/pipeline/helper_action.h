// What a test makes the helper programs do in place of their work. Only their test
// variants (built with LUMENFOLD_HELPER_TEST_ACTIONS, carried by the test builds)
// read it, from one entry of the fixed environment they are started with; the
// helpers the shipped program carries hold no such code and ignore the entry.
// Header only: the helper programs link nothing of the application.
#pragma once

#include <cstdint>
#include <cstring>

namespace lumenfold {

inline constexpr char kHelperActionVariable[] = "LUMENFOLD_HELPER_ACTION";

// What the AVIF encoder does right before aom's encode.
enum class AvifEncoderAction : uint32_t {
  Encode,
  Abort,          // std::abort(), as aom does past the largest frame it can code
  Crash,          // SIGSEGV
  Kill,           // SIGKILL, as the kernel's out-of-memory kill
  Stop,           // SIGSTOP: stays until continued (SIGCONT) or killed
  UnknownOption,  // an aom option that does not exist: libavif's own error
};

// What the Zopfli compressor does right before Zopfli's work.
enum class ZopfliCompressorAction : uint32_t {
  Compress,
  Crash,  // SIGSEGV, as Zopfli's use of an allocation it was refused
};

// The environment entry of each action, by the enum's value; the first, the work
// itself, has none.
inline constexpr const char* kAvifEncoderActionEntries[] = {
    nullptr,
    "LUMENFOLD_HELPER_ACTION=abort",
    "LUMENFOLD_HELPER_ACTION=crash",
    "LUMENFOLD_HELPER_ACTION=kill",
    "LUMENFOLD_HELPER_ACTION=stop",
    "LUMENFOLD_HELPER_ACTION=unknown-option",
};
inline constexpr const char* kZopfliCompressorActionEntries[] = {nullptr, "LUMENFOLD_HELPER_ACTION=crash"};

// The action whose entry's value is `value` (the variable's value; null: unset),
// the work itself for any other.
template <typename Action, size_t count>
Action helper_action(const char* value, const char* const (&entries)[count]) {
  if (!value) return Action{};
  constexpr size_t name = sizeof kHelperActionVariable;  // the name and its '='
  for (size_t index = 1; index < count; ++index)
    if (std::strcmp(entries[index] + name, value) == 0) return Action(index);
  return Action{};
}

}  // namespace lumenfold
