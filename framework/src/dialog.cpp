// The dialog plugin: file open and save choosers and message boxes with the page's
// button labels. In tests a file of canned answers stands in for the native dialogs.
#include <fmt/format.h>

#include <fstream>
#include <utility>
#include <vector>

#include "framework/paths.h"

#include "gref.h"
#include "plugins_internal.h"

namespace lumenfold::framework {

namespace {

// The seam: the context's dialog answers name a JSON object whose "open", "save" and
// "message" members are the answers; each request is appended to "<file>.requests".
std::optional<Json> seam_answer(const AppImpl& impl, const std::string& command, const Json& request) {
  const std::string& file = impl.ctx.dialog_answers;
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  Json answers = in ? Json::parse(in, nullptr, false) : Json::object();
  std::ofstream log(file + ".requests", std::ios::app);
  log << Json{{"command", command}, {"args", request}}.dump() << "\n";
  if (!answers.is_object() || !answers.contains(command)) return Json(nullptr);
  return answers[command];
}

GtkWindow* parent_of(AppImpl& impl, const std::string& label) {
  WindowRecord* record = impl.find(label);
  return record ? GTK_WINDOW(record->window) : nullptr;
}

// Adds the page's filters; answers each filter with its first extension, so that a
// name typed without one can get the extension of the filter chosen.
std::vector<std::pair<GtkFileFilter*, std::string>> add_filters(GtkFileChooser* chooser, const Json& options) {
  std::vector<std::pair<GtkFileFilter*, std::string>> added;
  if (!options.contains("filters") || !options["filters"].is_array()) return added;
  for (const auto& entry : options["filters"]) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
    std::string first;
    if (entry.contains("extensions") && entry["extensions"].is_array()) {
      for (const auto& ext : entry["extensions"]) {
        if (!ext.is_string()) continue;
        if (first.empty()) first = ext.get<std::string>();
        // Case-insensitive match: "*.[pP][nN][gG]".
        std::string folded = "*.";
        for (char c : ext.get<std::string>()) {
          if (std::isalpha(static_cast<unsigned char>(c))) {
            folded += '[';
            folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            folded += ']';
          } else {
            folded += c;
          }
        }
        gtk_file_filter_add_pattern(filter, folded.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
    added.emplace_back(filter, first);
  }
  return added;
}

// The extension of the first filter the page gave (its current format), or "".
std::string first_filter_extension(const Json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return {};
  for (const auto& entry : options["filters"]) {
    if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array()) continue;
    for (const auto& ext : entry["extensions"]) {
      if (ext.is_string()) return ext.get<std::string>();
    }
  }
  return {};
}

bool path_exists(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

// The replace question, worded as GTK's own file chooser words it.
std::string replace_question(const std::string& path) {
  gchar* base = g_path_get_basename(path.c_str());
  std::string text = fmt::format("A file named \u201c{}\u201d already exists. Do you want to replace it?", base);
  g_free(base);
  return text;
}
std::string replace_detail(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  gchar* shown = g_filename_display_basename(dir);
  std::string text = fmt::format("The file already exists in \u201c{}\u201d. Replacing it will overwrite its contents.", shown);
  g_free(shown);
  g_free(dir);
  return text;
}

struct ChooserData {
  std::shared_ptr<Responder> responder;
  bool multiple;
  GRef<GtkFileChooserNative> chooser;  // let go of with the data, once answered
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserData> d(static_cast<ChooserData*>(data));
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (d->multiple) {
      result = Json::array();
      for (GSList* f = files; f; f = f->next) result.push_back(static_cast<char*>(f->data));
    } else if (files) {
      result = static_cast<char*>(files->data);
    }
    g_slist_free_full(files, g_free);
  }
  d->responder->resolve(result);
}

// A save chooser in progress. The extension of the chosen filter is added to a
// name typed without one *before* the overwrite question, so that the question is
// about the file that will really be written; GTK's own question would come too
// early (it asks about the name as typed). Declining the question reopens the chooser.
struct SaveChooser {
  AppImpl* impl;
  std::string label;
  std::shared_ptr<Responder> responder;
  GRef<GtkFileChooserNative> chooser;
  std::vector<std::pair<GtkFileFilter*, std::string>> extensions;
  std::string pending;
};

void finish_save(SaveChooser* d, Json result) {
  d->responder->resolve(std::move(result));
  delete d;
}

std::string chosen_filter_extension(const SaveChooser& d) {
  GtkFileFilter* current = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d.chooser.get()));
  for (const auto& [filter, ext] : d.extensions) {
    if (filter == current) return ext;
  }
  return d.extensions.empty() ? std::string() : d.extensions.front().second;
}

void replace_response(GtkDialog* dialog, gint response, SaveChooser* d) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT) return finish_save(d, d->pending);
  gchar* base = g_path_get_basename(d->pending.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d->chooser.get()), base);
  g_free(base);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d->chooser.get()));
}

void save_response(GtkNativeDialog* native, gint response, SaveChooser* d);

// GTK calls these from C: a save that fails on its way lets its responder go, which
// answers in words.
void on_replace_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<SaveChooser*>(data);
  try {
    replace_response(dialog, response, d);
  } catch (...) {
    delete d;
  }
}

void on_save_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* d = static_cast<SaveChooser*>(data);
  try {
    save_response(native, response, d);
  } catch (...) {
    delete d;
  }
}

void save_response(GtkNativeDialog* native, gint response, SaveChooser* d) {
  gchar* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)) : nullptr;
  if (!file) return finish_save(d, nullptr);
  d->pending = path_with_default_extension(file, chosen_filter_extension(*d));
  g_free(file);
  if (!path_exists(d->pending)) return finish_save(d, d->pending);
  GtkWidget* ask = gtk_message_dialog_new(parent_of(*d->impl, d->label), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", replace_question(d->pending).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ask), "%s", replace_detail(d->pending).c_str());
  gtk_dialog_add_button(GTK_DIALOG(ask), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(ask), "_Replace", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(ask), GTK_RESPONSE_CANCEL);
  g_signal_connect(ask, "response", G_CALLBACK(on_replace_response), d);
  gtk_widget_show(ask);
}

// The seam's answer to a save, completed as the chooser completes it: the extension
// added, and an existing file replaced only when the seam's "message" answer is
// "Replace".
Json seam_save(AppImpl& impl, const Json& answer, const Json& options) {
  if (!answer.is_string()) return answer;
  std::string path = path_with_default_extension(answer.get<std::string>(), first_filter_extension(options));
  if (!path_exists(path)) return path;
  Json request{{"message", replace_question(path)}, {"detail", replace_detail(path)}, {"kind", "question"},
               {"buttons", Json::array({"Replace", "Cancel"})}};
  auto pressed = seam_answer(impl, "message", request);
  return pressed && *pressed == "Replace" ? Json(path) : Json(nullptr);
}

struct MessageData {
  std::shared_ptr<Responder> responder;
  std::vector<std::string> labels;
  std::string dismissed;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageData> d(static_cast<MessageData*>(data));
  if (response >= 0 && static_cast<std::size_t>(response) < d->labels.size()) d->responder->resolve(d->labels[response]);
  else d->responder->resolve(d->dismissed);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void dialog_plugin(AppImpl& impl, Invoke& call, const std::string& command) {
  const Json& args = call.args.json;
  Json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  if (command == "open" || command == "save") {
    bool save = command == "save";
    if (auto seam = seam_answer(impl, command, options)) {
      return call.responder->resolve(save ? seam_save(impl, *seam, options) : *seam);
    }
    bool directory = options.value("directory", false);
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = options.value("title", std::string(save ? "Save File" : "Open File"));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent_of(impl, call.label), action,
                                                                save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    bool multiple = !save && options.value("multiple", false);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    auto filters = add_filters(fc, options);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
      std::string path = options["defaultPath"];
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(fc, path.c_str());
      } else {
        gchar* dir = g_path_get_dirname(path.c_str());
        gchar* base = g_path_get_basename(path.c_str());
        if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(fc, dir);
        if (save) gtk_file_chooser_set_current_name(fc, base);
        g_free(dir);
        g_free(base);
      }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (save) {
      // The overwrite question is ours (on_save_response), after the extension is added.
      gtk_file_chooser_set_do_overwrite_confirmation(fc, FALSE);
      auto* data = new SaveChooser{&impl, call.label, call.responder, GRef<GtkFileChooserNative>::adopt(chooser),
                                   std::move(filters), {}};
      g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), data);
    } else {
      auto* data = new ChooserData{call.responder, multiple, GRef<GtkFileChooserNative>::adopt(chooser)};
      g_signal_connect(chooser, "response", from_c<on_chooser_response>(), data);
    }
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  if (command == "message") {
    auto text = arg_string(call.args, command, "message");
    if (!text) return call.responder->reject(text.error());
    std::string title = args.value("title", std::string());
    std::string kind = args.value("kind", std::string("info"));
    // Buttons: {"ok": label, "cancel": label}, "YesNo", or none for a single OK.
    std::vector<std::string> labels;
    const Json buttons = args.contains("buttons") ? args["buttons"] : Json();
    if (buttons.is_object()) {
      if (buttons.contains("ok") && buttons["ok"].is_string()) labels.push_back(buttons["ok"]);
      if (buttons.contains("cancel") && buttons["cancel"].is_string()) labels.push_back(buttons["cancel"]);
    } else if (buttons == "YesNo") {
      labels = {"Yes", "No"};
    } else if (buttons == "OkCancel") {
      labels = {"Ok", "Cancel"};
    }
    if (labels.empty()) labels = {"Ok"};
    Json request{{"message", *text}, {"title", title}, {"kind", kind}, {"buttons", labels}};
    if (auto seam = seam_answer(impl, command, request)) {
      return call.responder->resolve(seam->is_string() ? *seam : Json(labels.back()));
    }
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(impl, call.label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", text->c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The cancel button first, as GNOME orders them; the response ids index `labels`.
    for (std::size_t i = labels.size(); i-- > 0;) gtk_dialog_add_button(GTK_DIALOG(dialog), labels[i].c_str(), static_cast<gint>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    auto* data = new MessageData{call.responder, labels, labels.back()};
    g_signal_connect(dialog, "response", from_c<on_message_response>(), data);
    gtk_widget_show(dialog);
    return;
  }
  call.responder->reject(fmt::format("dialog.{} is not available on this system", command));
}

}  // namespace lumenfold::framework
