// What the web engine needs of the process's limits to start. Under less it ends the
// process from inside (WebKit aborts, GLib traps) with no word, so the desktop asks
// first, before anything of WebKit or GTK has run.
#pragma once

#include <optional>
#include <string>

namespace lumenfold::framework {

// Why the web engine can't start under this process's limits, in words that name the
// limit and its value (`product` names the program and `mcp_command` what runs under
// any of them); nothing when the limits leave it room, or when there are none.
std::optional<std::string> web_engine_refusal(const std::string& product, const std::string& mcp_command);

// Shows `text` in a GTK message dialog and waits until it is closed; nothing when no
// display can be opened, or when too few threads are left for GTK to start.
void show_start_refusal(const std::string& product, const std::string& text);

}  // namespace lumenfold::framework
