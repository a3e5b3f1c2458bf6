// The menu plugin: menus built from the pages' item trees, installed as the
// window's menu bar or popped up at the pointer; actions go back through channels.
#include "framework/menu.h"

#include <fmt/format.h>
#include <gdk/gdkkeysyms.h>

#include <list>

#include "plugins_internal.h"

namespace lumenfold::framework {

// Turns a page's JSON item tree into a Menu model and builds GTK widgets from it, once per place
// it is shown. menu_plugin is the entry: "new" reads the tree with read_node and returns a
// resource id, and later commands find the Menu through that id. fill makes the widgets, registers
// them with track and connects on_item_activate, which finds the node again by id and sends it to
// the owner window's channel. The nodes hold the lasting state; setters change the node first and
// then its live widgets. parse_accelerator returns nullopt for an unknown shortcut.
std::optional<Accelerator> parse_accelerator(const std::string& text) {
  Accelerator accel;
  std::size_t start = 0;
  std::vector<std::string> words;
  // A trailing "+" names the plus key only after a separator ("Ctrl++" is not used).
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // For "Ctrl++" the second search finds the plus at its own start and at the end of the text,
    // so the words are "Ctrl" and "+". The table below has no "+", only "Plus", so the result is
    // nullopt.
    if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
    words.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (words.empty() || words.back().empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "CmdOrCtrl" || w == "CommandOrControl" || w == "Ctrl" || w == "Control") accel.modifiers |= GDK_CONTROL_MASK;
    else if (w == "Alt" || w == "Option") accel.modifiers |= GDK_MOD1_MASK;
    else if (w == "Shift") accel.modifiers |= GDK_SHIFT_MASK;
    else if (w == "Super" || w == "Cmd" || w == "Command" || w == "Meta") accel.modifiers |= GDK_SUPER_MASK;
    else return std::nullopt;
  }
  const std::string& key = words.back();
  struct Named {
    const char* name;
    unsigned key;
  };
  static const Named kNamed[] = {
      {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete}, {"Enter", GDK_KEY_Return},
      {"Return", GDK_KEY_Return},       {"Space", GDK_KEY_space},   {"Tab", GDK_KEY_Tab},
      {"Up", GDK_KEY_Up},               {"Down", GDK_KEY_Down},     {"Left", GDK_KEY_Left},
      {"Right", GDK_KEY_Right},         {"Home", GDK_KEY_Home},     {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up},      {"PageDown", GDK_KEY_Page_Down}, {"Escape", GDK_KEY_Escape},
      {"=", GDK_KEY_equal},             {"-", GDK_KEY_minus},       {"[", GDK_KEY_bracketleft},
      {"]", GDK_KEY_bracketright},      {",", GDK_KEY_comma},       {".", GDK_KEY_period},
      {"/", GDK_KEY_slash},             {";", GDK_KEY_semicolon},   {"'", GDK_KEY_apostrophe},
      {"`", GDK_KEY_grave},             {"\\", GDK_KEY_backslash},  {"Plus", GDK_KEY_plus},
  };
  for (const auto& named : kNamed) {
    if (key == named.name) {
      accel.key = named.key;
      return accel;
    }
  }
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    // Letters give the lowercase key value in either case: 'D' is 3 past 'a', so GDK_KEY_a + 3 is
    // GDK_KEY_d. Shift has to be written as a modifier.
    accel.key = GDK_KEY_a + (std::tolower(static_cast<unsigned char>(key[0])) - 'a');
    return accel;
  }
  if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) {
    accel.key = GDK_KEY_0 + (key[0] - '0');
    return accel;
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    // One or two characters starting with a digit follow the F, so stoi neither throws nor
    // overflows. Printing the number back and comparing refuses "F05" and "F1x", both of which
    // stoi would read. "F12" gives GDK_KEY_F1 + 11.
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 35 && std::to_string(n) == key.substr(1)) {
      accel.key = GDK_KEY_F1 + (n - 1);
      return accel;
    }
  }
  return std::nullopt;
}

struct MenuNode {
  std::string id;
  std::string kind;  // "Submenu", "MenuItem", "CheckMenuItem", "Predefined"
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<std::uint64_t> channel;
  std::string predefined;
  std::vector<MenuNode> items;
};

struct Menu {
  std::vector<MenuNode> items;
  std::string owner;  // window whose page receives the actions
  // Keyed by node id. GObject writes null into an entry when its widget goes away, so the entries
  // need fixed addresses; a list keeps them when it grows, a vector would not. Readers must skip
  // null entries.
  std::map<std::string, std::list<GtkWidget*>> widgets;  // weak pointers to built items
};

// Lets the resource table and a window's app_menu share one Menu, so an installed menu still works
// after its page closes the resource id.
struct MenuBinding {
  std::shared_ptr<Menu> menu;
};

namespace {

int g_next_item = 0;

// The first key present decides the kind, in the order item, items, checked; "checked": false
// therefore still makes a check item. Children are read by recursion and keep the order of the
// JSON.
MenuNode read_node(const Json& entry) {
  MenuNode node;
  node.id = entry.value("id", std::string());
  if (node.id.empty()) node.id = fmt::format("__item{}", ++g_next_item);
  node.text = entry.value("text", std::string());
  node.enabled = entry.value("enabled", true);
  node.checked = entry.value("checked", false);
  if (entry.contains("accelerator") && entry["accelerator"].is_string()) node.accelerator = entry["accelerator"];
  if (entry.contains("channel") && entry["channel"].is_number_unsigned()) node.channel = entry["channel"].get<std::uint64_t>();
  if (entry.contains("item")) {
    node.kind = "Predefined";
    const Json& item = entry["item"];
    // The name is either a plain string or the first key of an object. Another shape leaves it
    // empty, and fill then builds a separator.
    node.predefined = item.is_string() ? item.get<std::string>() : (item.is_object() && !item.empty() ? item.begin().key() : "");
  } else if (entry.contains("items")) {
    node.kind = "Submenu";
    for (const auto& child : entry["items"]) node.items.push_back(read_node(child));
  } else if (entry.contains("checked")) {
    node.kind = "CheckMenuItem";
  } else {
    node.kind = "MenuItem";
  }
  return node;
}

// Searches depth first, so with duplicate ids the earliest node in menu order wins. The pointer
// holds only while the vectors in the tree stay unchanged.
MenuNode* find_node(std::vector<MenuNode>& nodes, const std::string& id) {
  for (auto& node : nodes) {
    if (node.id == id) return &node;
    if (MenuNode* inner = find_node(node.items, id)) return inner;
  }
  return nullptr;
}

// What one widget's signal handler needs. It holds the menu weakly and names node and window by
// text, so a late activation finds nothing instead of a dangling pointer. impl is a raw pointer
// and must outlive the widgets.
struct ItemData {
  AppImpl* impl;
  std::weak_ptr<Menu> menu;
  std::string id;
  std::string window;  // the window the menu is shown in
};

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// Acts on the window the menu is shown in, which can differ from the menu's owner. The editing
// commands need that window's web view and do nothing once it is gone; Quit does not depend on it.
void run_predefined(AppImpl& impl, const std::string& kind, const std::string& window) {
  WindowRecord* record = impl.find(window);
  if (kind == "CloseWindow") impl.request_close(window);
  else if (kind == "Quit") impl.app->exit(0);
  else if (record && kind == "Copy") webkit_web_view_execute_editing_command(record->view, WEBKIT_EDITING_COMMAND_COPY);
  else if (record && kind == "Paste") webkit_web_view_execute_editing_command(record->view, WEBKIT_EDITING_COMMAND_PASTE);
  else if (record && kind == "Cut") webkit_web_view_execute_editing_command(record->view, WEBKIT_EDITING_COMMAND_CUT);
  else if (record && kind == "SelectAll") webkit_web_view_execute_editing_command(record->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  auto menu = d->menu.lock();
  if (!menu) return;
  MenuNode* node = find_node(menu->items, d->id);
  if (!node) return;
  if (node->kind == "Predefined") return run_predefined(*d->impl, node->predefined, d->window);
  if (node->kind == "CheckMenuItem") {
    // GTK flips a check item before it runs connected handlers, so this reads the new state.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    // Brings the other built copies of this item to the same state. A copy that changes activates
    // in turn and comes back here; set_active does nothing where the state already matches, so
    // this ends.
    for (GtkWidget* other : menu->widgets[node->id]) {
      if (other && other != GTK_WIDGET(item)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), node->checked);
    }
  }
  if (!node->channel) return;
  WindowRecord* owner = d->impl->find(menu->owner);
  if (!owner) return;
  std::string script = fmt::format("window.__LUMENFOLD_INTERNALS__&&window.__LUMENFOLD_INTERNALS__.channel({},{})",
                                   *node->channel, json_for_script(node->id));
  d->impl->deliver(*owner, script);
}

void track(Menu& menu, const std::string& id, GtkWidget* widget) {
  auto& list = menu.widgets[id];
  list.push_back(widget);
  // The address of the list's own element is registered, not that of the parameter, so it must be
  // taken after push_back.
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&list.back()));
}

// GTK reads one underscore as a mnemonic mark and two as a literal one, and & marks are dropped:
// "&Save_as" becomes "Save__as".
std::string mnemonic_free(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += "__";
    else if (c != '&') out += c;
  }
  return out;
}

// Builds one widget per node under shell and recurses into submenus. accel is null for popups,
// which leaves shortcuts off there and so avoids binding the same key a second time.
void fill(GtkMenuShell* shell, std::vector<MenuNode>& nodes, AppImpl& impl, const std::shared_ptr<Menu>& menu,
          const std::string& window, GtkAccelGroup* accel) {
  for (auto& node : nodes) {
    GtkWidget* item = nullptr;
    if (node.kind == "Predefined") {
      static const std::map<std::string, std::pair<const char*, const char*>> kPredefined = {
          {"CloseWindow", {"Close Window", "CmdOrCtrl+W"}}, {"Quit", {"Quit", "CmdOrCtrl+Q"}},
          {"Copy", {"Copy", "CmdOrCtrl+C"}},                {"Paste", {"Paste", "CmdOrCtrl+V"}},
          {"Cut", {"Cut", "CmdOrCtrl+X"}},                  {"SelectAll", {"Select All", "CmdOrCtrl+A"}},
      };
      auto known = kPredefined.find(node.predefined);
      if (known == kPredefined.end()) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(node.text.empty() ? known->second.first : node.text.c_str());
        if (node.accelerator.empty()) node.accelerator = known->second.second;
      }
    } else if (node.kind == "Submenu") {
      item = gtk_menu_item_new_with_mnemonic(mnemonic_free(node.text).c_str());
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      fill(GTK_MENU_SHELL(sub), node.items, impl, menu, window, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else if (node.kind == "CheckMenuItem") {
      item = gtk_check_menu_item_new_with_mnemonic(mnemonic_free(node.text).c_str());
      // Set before the handler is connected, so the initial state does not run on_item_activate.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
    } else {
      item = gtk_menu_item_new_with_mnemonic(mnemonic_free(node.text).c_str());
    }
    gtk_widget_set_sensitive(item, node.enabled);
    if (accel && !node.accelerator.empty()) {
      if (auto parsed = parse_accelerator(node.accelerator)) {
        gtk_widget_add_accelerator(item, "activate", accel, parsed->key, GdkModifierType(parsed->modifiers),
                                   GTK_ACCEL_VISIBLE);
      }
    }
    // GTK also activates an item when its submenu opens, which must not count as a choice.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && node.kind != "Submenu") {
      g_signal_connect_data(item, "activate", from_c<on_item_activate>(),
                            new ItemData{&impl, menu, node.id, window}, free_item_data, GConnectFlags(0));
    }
    track(*menu, node.id, item);
    gtk_menu_shell_append(shell, item);
  }
}

std::shared_ptr<Menu> menu_of(AppImpl& impl, const Invoke& call) {
  auto rid = arg_u64(call.args, "menu", "rid");
  if (!rid) return nullptr;
  auto binding = impl.app->resource<MenuBinding>(static_cast<std::uint32_t>(*rid));
  return binding ? binding->menu : nullptr;
}

}  // namespace

// "new" comes first because it has no resource id yet; the other commands need the rid, and those
// after popup also the id of an item.
void menu_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  if (command == "new") {
    auto menu = std::make_shared<Menu>();
    menu->owner = call.label;
    const Json& args = call.args.json;
    if (args.is_object() && args.contains("items") && args["items"].is_array()) {
      for (const auto& entry : args["items"]) menu->items.push_back(read_node(entry));
    }
    std::uint32_t rid = impl.app->add_resource(std::make_shared<MenuBinding>(MenuBinding{menu}));
    return call.responder->resolve(rid);
  }
  auto menu = menu_of(impl, call);
  if (!menu) return call.responder->reject("menu not found");
  if (command == "set_as_app_menu" || command == "set_as_window_menu") {
    WindowRecord* record = impl.find(target_label_or(call, call.label));
    if (!record) return call.responder->reject("window not found");
    // The last menu installed wins.
    if (record->menubar) gtk_widget_destroy(record->menubar);
    record->menubar = gtk_menu_bar_new();
    fill(GTK_MENU_SHELL(record->menubar), menu->items, impl, menu, record->options.label, record->accel);
    gtk_box_pack_start(GTK_BOX(record->box), record->menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(record->menubar);
    // Keeps the Menu alive as long as it is installed; the handlers hold it weakly and would
    // otherwise find nothing.
    record->app_menu = std::make_shared<MenuBinding>(MenuBinding{menu});
    return call.responder->resolve(nullptr);
  }
  if (command == "popup") {
    WindowRecord* record = impl.find(target_label_or(call, call.label));
    if (!record) return call.responder->reject("window not found");
    GtkWidget* popup = gtk_menu_new();
    fill(GTK_MENU_SHELL(popup), menu->items, impl, menu, record->options.label, nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(popup), record->window, nullptr);
    gtk_widget_show_all(popup);
    // GTK emits deactivate before it activates the chosen item, so destroying the menu at once
    // would lose the action. The idle callback runs after both and removes itself.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add([](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, shell);
                     }), nullptr);
    // Called from the page, so there is no current event; the press that led to the
    // call lets the menu grab the pointer (without one it does not show on X11).
    GdkEvent* current = gtk_get_current_event();
    gtk_menu_popup_at_pointer(GTK_MENU(popup), current ? current : record->last_press.get());
    if (current) gdk_event_free(current);
    return call.responder->resolve(nullptr);
  }
  auto id = arg_string(call.args, command, "id");
  if (!id) return call.responder->reject(id.error());
  MenuNode* node = find_node(menu->items, *id);
  if (!node) return call.responder->reject(fmt::format("menu item not found: {}", *id));
  if (command == "set_enabled" || command == "set_checked") {
    auto value = arg_bool(call.args, command, command == "set_enabled" ? "enabled" : "checked");
    if (!value) return call.responder->reject(value.error());
    (command == "set_enabled" ? node->enabled : node->checked) = *value;
    // A menu not built yet has no widgets here; the node alone carries the value and fill uses it
    // later. Null entries are widgets already destroyed.
    for (GtkWidget* widget : menu->widgets[*id]) {
      if (!widget) continue;
      if (command == "set_enabled") gtk_widget_set_sensitive(widget, *value);
      else if (GTK_IS_CHECK_MENU_ITEM(widget)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *value);
    }
    return call.responder->resolve(nullptr);
  }
  if (command == "is_enabled") return call.responder->resolve(node->enabled);
  if (command == "is_checked") return call.responder->resolve(node->checked);
  if (command == "text") return call.responder->resolve(node->text);
  if (command == "set_text") {
    auto text = arg_string(call.args, command, "text");
    if (!text) return call.responder->reject(text.error());
    node->text = *text;
    for (GtkWidget* widget : menu->widgets[*id]) {
      if (widget) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), mnemonic_free(*text).c_str());
    }
    return call.responder->resolve(nullptr);
  }
  call.responder->reject(fmt::format("menu.{} is not available on this system", command));
}

}  // namespace lumenfold::framework
