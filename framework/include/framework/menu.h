// Menu accelerators as the pages write them ("CmdOrCtrl+Shift+S"). Headless.
#pragma once

#include <optional>
#include <string>

namespace lumenfold::framework {

struct Accelerator {
  unsigned key = 0;        // GDK key value
  unsigned modifiers = 0;  // GdkModifierType bits
};

// Modifier words CmdOrCtrl, Ctrl, Alt, Shift, Super and one key, joined by "+";
// none when a word or the key is unknown.
std::optional<Accelerator> parse_accelerator(const std::string& text);

}  // namespace lumenfold::framework
