#include "shell/gtk/context.hpp"

#include <memory>

namespace mirevolt::shell {

namespace {

struct TextRequest {
  std::function<void(std::string)> done;
};

void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextRequest> request(static_cast<TextRequest*>(data));
  request->done(text ? text : "");
}

} // namespace

// GTK converts UTF8_STRING, STRING, TEXT and COMPOUND_TEXT owners alike; the page's own read
// asks for text/plain only, which many X11 programs (xclip, xterm) never offer.
void read_clipboard_text(std::function<void(std::string)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(clipboard, on_text, new TextRequest{std::move(done)});
}

void prefer_dark_theme() {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

} // namespace mirevolt::shell
