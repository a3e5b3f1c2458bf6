// The dialog plugin: file open and save choosers and message boxes with the page's
// button labels. Under automation a test seam answers instead of a native dialog.
#include <fmt/format.h>

#include <fstream>

#include "plugins_internal.h"

namespace lumenfold::framework {

namespace {

// The seam: LUMENFOLD_TEST_DIALOGS names a JSON object whose "open", "save" and
// "message" members are the answers; each request is appended to "<file>.requests".
std::optional<Json> seam_answer(const AppImpl& impl, const std::string& command, const Json& request) {
  if (!impl.ctx.automation) return std::nullopt;
  const char* file = g_getenv("LUMENFOLD_TEST_DIALOGS");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  Json answers = in ? Json::parse(in, nullptr, false) : Json::object();
  std::ofstream log(std::string(file) + ".requests", std::ios::app);
  log << Json{{"command", command}, {"args", request}}.dump() << "\n";
  if (!answers.is_object() || !answers.contains(command)) return Json(nullptr);
  return answers[command];
}

GtkWindow* parent_of(AppImpl& impl, const std::string& label) {
  WindowRecord* record = impl.find(label);
  return record ? GTK_WINDOW(record->window) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  if (!options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& entry : options["filters"]) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.value("name", std::string()).c_str());
    if (entry.contains("extensions") && entry["extensions"].is_array()) {
      for (const auto& ext : entry["extensions"]) {
        if (!ext.is_string()) continue;
        std::string pattern = "*." + ext.get<std::string>();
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
  }
}

struct ChooserData {
  std::shared_ptr<Responder> responder;
  bool multiple;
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
  g_object_unref(dialog);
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
    if (auto seam = seam_answer(impl, command, options)) return call.responder->resolve(*seam);
    bool save = command == "save";
    bool directory = options.value("directory", false);
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = options.value("title", std::string(save ? "Save File" : "Open File"));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent_of(impl, call.label), action,
                                                                save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    bool multiple = !save && options.value("multiple", false);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    add_filters(fc, options);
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
    auto* data = new ChooserData{call.responder, multiple};
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), data);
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
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), data);
    gtk_widget_show(dialog);
    return;
  }
  call.responder->reject(fmt::format("dialog.{} is not available on this system", command));
}

}  // namespace lumenfold::framework
