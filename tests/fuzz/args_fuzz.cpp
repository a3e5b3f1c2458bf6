// The command boundary must survive any body a page can send: no crash and no
// unbounded recursion. What it accepts nests within the limit, can be copied into a
// task, read by the argument and record readers and written back; a repeated key
// always refuses the argument that holds it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/args.h"
#include "pipeline/settings.h"

namespace fw = lumenfold::framework;

namespace {

// Depth of a value, walked with a stack of its own.
int depth_of(const fw::Json& root) {
  int deepest = 0;
  std::vector<std::pair<const fw::Json*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) pending.push_back({&child, depth + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = fw::read_call_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.ok()) return 0;
  const fw::CallArgs args = *read;  // what a task receives
  if (depth_of(args.json) > fw::kMaxArgsDepth) __builtin_trap();
  (void)args.json.dump(-1, ' ', false, fw::Json::error_handler_t::replace);

  for (const char* key : {"docId", "settings", "path", "tab", "limit", "context", "preferences"}) {
    (void)fw::arg_u64(args, "fuzz", key);
    (void)fw::arg_optional_u64(args, "fuzz", key);
    (void)fw::arg_string(args, "fuzz", key);
    (void)fw::arg_bool(args, "fuzz", key);
    (void)fw::arg_number(args, "fuzz", key);
    if (auto value = fw::optional_arg(args, "fuzz", key); value.ok() && value->has_value())
      (void)lumenfold::read_settings(**value);
  }
  for (const fw::RepeatedKey& repeat : args.repeated)
    if (fw::required_arg(args, "fuzz", repeat.argument).ok()) __builtin_trap();
  return 0;
}
