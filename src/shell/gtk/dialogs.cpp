#include "shell/gtk/context.hpp"
#include "shell/policy.hpp"

namespace mirevolt::shell {

namespace {

struct DialogCall {
  std::function<void(json)> done;
  bool multiple = false;
};

void on_open_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* l = files; l; l = l->next)
      paths.push_back(utf8_path(static_cast<char*>(l->data)));
    g_slist_free_full(files, g_free);
    if (call->multiple)
      result = paths;
    else if (!paths.empty())
      result = paths.front();
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->done(std::move(result));
}

bool option_true(const json& options, const char* key) {
  auto it = options.is_object() ? options.find(key) : options.end();
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string name = sanitize_file_name(suggested ? suggested : "");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Save File", ctx().window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    gtk_file_chooser_set_current_folder(chooser, dir);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  bool saved = false;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
      saved = true;
    }
  }
  gtk_widget_destroy(dialog);
  if (!saved) webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

} // namespace

std::string utf8_path(const char* filename) {
  gchar* utf8 = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr);
  std::string out = utf8 ? utf8 : filename;
  g_free(utf8);
  return out;
}

void open_file_dialog(const json& options, std::function<void(json)> done) {
  bool directory = option_true(options, "directory");
  bool multiple = option_true(options, "multiple");
  std::string title = directory ? "Select Folder" : "Open File";
  if (options.is_object() && options.contains("title") && options["title"].is_string())
    title = options["title"].get<std::string>();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), ctx().window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new DialogCall{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), call);
  gtk_widget_show(dialog);
}

void install_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

} // namespace mirevolt::shell
