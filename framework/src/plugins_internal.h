/*
 * Declares four plugin command handlers that share one signature, along with the lookup by which a
 * command can name a window other than the one that called it.
 */
#pragma once

#include "internal.h"

namespace lumenfold::framework {
// The "label" argument when given, else the fallback (the calling window).
inline std::string target_label_or(const Invoke& call, const std::string& fallback) {
  const Json& args = call.args.json;
  // A label that is missing or not text falls back without an error.
  if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
  return fallback;
}
void path_plugin(AppImpl& impl, Invoke& call, const std::string& command);
void menu_plugin(AppImpl& impl, Invoke& call, const std::string& command);
void dialog_plugin(AppImpl& impl, Invoke& call, const std::string& command);
void updater_plugin(AppImpl& impl, Invoke& call, const std::string& command);
}  // namespace lumenfold::framework
