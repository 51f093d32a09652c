/*
 * Runs the GTK dialogs the shell shows for the page: the open-file or folder picker answering the
 * bridge asynchronously, the Save dialog that decides where a WebKit download goes, and a dialog
 * replacing the page's alert, confirm, prompt and leave-page questions. Downloads report their end
 * to the page as "download-finished" or "download-failed" events through the app handle. A flag
 * set on the download object by the failed handler stops the later finished signal from reporting
 * too. The picker is modal but not run nested; the Save and script dialogs run nested with
 * gtk_dialog_run.
 */
#include "app/app_handle.hpp"
#include "shell/gtk/context.hpp"
#include "shell/policy.hpp"

namespace mirevolt::shell {

namespace {

// Allocated per picker by open_file_dialog and owned from then on by on_open_response, which
// deletes it through unique_ptr when the response arrives.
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
    // With `multiple` the result is an array, possibly empty; otherwise the first path, or null
    // when none was chosen. Any response but Accept, closing included, gives null.
    if (call->multiple)
      result = paths;
    else if (!paths.empty())
      result = paths.front();
  }
  // The dialog is destroyed before `done` runs.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->done(std::move(result));
}

// True only for a JSON boolean true under `key` in an object: the string "true", the number 1 or
// non-object options all read false.
bool option_true(const json& options, const char* key) {
  auto it = options.is_object() ? options.find(key) : options.end();
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// The page hears when a file it offered is written or could not be; a cancelled Save dialog
// is neither. WebKit sends "finished" after "failed" too, so a failure marks the download.
constexpr const char* kDownloadFailed = "mirevolt-download-failed";

void emit_download_event(std::string_view name, const json& payload) {
  // Nothing is sent when the app handle yields no app; a failed emit is only logged as a warning.
  if (auto app = ctx().setup.state->app_handle.copy()) {
    if (Status sent = emit(*app, name, payload); !sent) g_warning("%s", sent.error().c_str());
  }
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  // The mark is set before the cancellation check, so a download cancelled by the user also keeps
  // its finished signal silent.
  g_object_set_data(G_OBJECT(download), kDownloadFailed, GINT_TO_POINTER(1));
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  emit_download_event("download-failed",
                      json(error && error->message ? error->message : "Download failed"));
}

void on_download_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), kDownloadFailed)) return;
  const gchar* uri = webkit_download_get_destination(download);
  // The destination is a URI; it is turned back into a file path, and "" is sent when that
  // conversion fails.
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  emit_download_event("download-finished", json(path ? path : ""));
  g_free(path);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  // The suggested name goes through sanitize_file_name before it is offered in the dialog.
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
      // The dialog already asked before replacing an existing file, so WebKit is allowed to
      // overwrite it.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
      // The end signals are connected only once a destination is chosen, so a cancelled Save
      // dialog sends neither event.
      g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
      g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
      saved = true;
    }
  }
  gtk_widget_destroy(dialog);
  if (!saved) webkit_download_cancel(download);
  // TRUE tells WebKit the destination was decided here, also when the download was just cancelled.
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// The page's alert, confirm, prompt and leave-page questions, in a dialog of this program
// rather than WebKit's "JavaScript - {url}" one.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(script);
  ScriptDialogView view = build_script_dialog(
      ctx().window, ctx().setup.config.window.title, type, webkit_script_dialog_get_message(script),
      type == WEBKIT_SCRIPT_DIALOG_PROMPT ? webkit_script_dialog_prompt_get_default_text(script)
                                          : nullptr);
  // Runs nested until answered; any response but OK, closing the dialog included, counts as a
  // refusal.
  bool ok = gtk_dialog_run(GTK_DIALOG(view.dialog)) == GTK_RESPONSE_OK;
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(script, ok);
  // A prompt's text is set only on OK; on Cancel WebKit gets no text from here.
  if (view.entry && ok)
    webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(GTK_ENTRY(view.entry)));
  gtk_widget_destroy(view.dialog);
  return TRUE;
}

} // namespace

// Falls back to the system's raw bytes when the name cannot be converted to UTF-8.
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
  // A string "title" option replaces the default "Select Folder" or "Open File"; any other type is
  // ignored.
  if (options.is_object() && options.contains("title") && options["title"].is_string())
    title = options["title"].get<std::string>();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), ctx().window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Modal but only shown, not run, so this returns at once and the answer arrives through
  // on_open_response.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new DialogCall{std::move(done), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), call);
  gtk_widget_show(dialog);
}

ScriptDialogView build_script_dialog(GtkWindow* parent, const std::string& title,
                                     WebKitScriptDialogType type, const char* message,
                                     const char* default_text) {
  bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      message ? message : "");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  ScriptDialogView view{dialog, nullptr};
  // Alerts get only Close; the leave-page question gets Stay and Leave; a prompt adds its entry,
  // then falls through to take Cancel and OK like a confirm.
  switch (type) {
  case WEBKIT_SCRIPT_DIALOG_ALERT:
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close", GTK_RESPONSE_CLOSE);
    break;
  case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Stay on Page", GTK_RESPONSE_CANCEL, "_Leave Page",
                           GTK_RESPONSE_OK, nullptr);
    break;
  case WEBKIT_SCRIPT_DIALOG_PROMPT:
    view.entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(view.entry), default_text ? default_text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(view.entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                     view.entry, FALSE, FALSE, 0);
    gtk_widget_show(view.entry);
    [[fallthrough]];
  default:
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                           GTK_RESPONSE_OK, nullptr);
  }
  // Enter picks Close for an alert and OK otherwise; the prompt's entry activates that default.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), alert ? GTK_RESPONSE_CLOSE : GTK_RESPONSE_OK);
  return view;
}

void install_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

void install_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

} // namespace mirevolt::shell
