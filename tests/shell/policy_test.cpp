/*
 * Checks the shell's fixed security rules against tables of literal inputs: the content security
 * policy text, the verdict for each navigation, the bridge commands the front end may call, the
 * URLs the opener passes on and how it trims a mailto query, and how a file name for saving is
 * cleaned. Each test calls one free function per row and compares its answer with the expected
 * one, so no state carries from one row or test to the next.
 */
#include "shell/policy.hpp"

#include <gtest/gtest.h>

using namespace mirevolt::shell;

TEST(ContentSecurityPolicy, DirectivesInOrderWithOurScheme) {
  std::string csp = content_security_policy();
  // The trailing space after the connect-src scheme means the entry must go on with more sources;
  // the loop below checks that those sources appear.
  const char* directives[] = {"default-src 'self'",
                              "script-src 'self'",
                              "style-src 'self' 'unsafe-inline'",
                              "img-src 'self' data: mirevolt:",
                              "font-src 'self' data:",
                              "connect-src 'self' mirevolt: ",
                              "object-src 'none'",
                              "base-uri 'self'",
                              "form-action 'self'",
                              "frame-ancestors 'none'"};
  // Each search starts where the previous directive was found, so a directive placed before its
  // predecessor is missed and the assertion names it. For example, if object-src came before
  // connect-src, the search starting at connect-src would not find it.
  size_t pos = 0;
  for (const char* d : directives) {
    size_t found = csp.find(d, pos);
    ASSERT_NE(found, std::string::npos) << d << " in " << csp;
    pos = found;
  }
  // These sources are looked for anywhere in the policy rather than inside one directive; the
  // leading space in " wss:" makes it match only a source of its own, not the end of a longer
  // token.
  for (const char* source :
       {"http://localhost:*", "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*",
        " wss:", "https://api.mirevolt.app", "https://*.mirevolt.app"})
    EXPECT_NE(csp.find(source), std::string::npos) << source;
  // No origin of another shell.
  for (const char* other : {"ipc:", "ipc.localhost", "asset:", "asset.localhost"})
    EXPECT_EQ(csp.find(other), std::string::npos) << other;
}

// The host must be exactly localhost under the app's own scheme, with or without a path. A blob
// URL passes only when its inner origin is that same page. Web URLs, with the scheme matched in
// any case, go to the outside opener, and every other scheme or an empty string is refused.
TEST(Navigation, OnlyOurPagesLoad) {
  struct Case {
    const char* uri;
    Navigation verdict;
  } cases[] = {
      {"mirevolt://localhost/index.html", Navigation::Allow},
      {"mirevolt://localhost/", Navigation::Allow},
      {"mirevolt://localhost", Navigation::Allow},
      {"blob:mirevolt://localhost/6f1c", Navigation::Allow},
      {"mirevolt://localhost.evil.com/index.html", Navigation::Refuse},
      {"mirevolt://other/index.html", Navigation::Refuse},
      {"blob:https://example.com/1", Navigation::Refuse},
      {"https://example.com/", Navigation::OpenExternally},
      {"HTTP://example.com/", Navigation::OpenExternally},
      {"file:///etc/passwd", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"data:text/html,hi", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  // A failing row prints its URI, so one run reports every row that is wrong.
  for (const auto& c : cases)
    EXPECT_EQ(navigation_verdict(c.uri), c.verdict) << c.uri;
}

// Names must match exactly: a trailing space or upper case is enough to refuse a command.
TEST(ShellCommands, OnlyWhatTheFrontEndUses) {
  for (const char* allowed : {"window.minimize",       "window.maximize",
                              "window.unmaximize",     "window.is_maximized",
                              "window.hide",           "window.show",
                              "window.set_focus",      "window.close",
                              "window.start_dragging", "window.toggle_maximize",
                              "window.drawn",          "window.pointer_seen",
                              "window.key_seen",       "dialog.open",
                              "opener.open_url",       "app.version",
                              "updater.check",         "updater.download_and_install",
                              "process.restart",       "clipboard.read_text"})
    EXPECT_TRUE(is_allowed_shell_command(allowed)) << allowed;
  for (const char* refused : {"process.exit", "dialog.message", "dialog.ask", "dialog.save",
                              "shell.execute", "shell.open", "window.set_title", "window.destroy",
                              "", "window.minimize ", "WINDOW.HIDE", "clipboard.write_text"})
    EXPECT_FALSE(is_allowed_shell_command(refused)) << refused;
  // The size check ties the list to this test: a command added to the allow list but not to the
  // table above makes the count differ from 20.
  EXPECT_EQ(allowed_shell_commands().size(), 20u);
}

TEST(Opener, WebMailAndTelephoneOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https://", false},
      {"https:example.com", false},
      {"mailto:", false},
      {"", false},
      {"/etc/passwd", false},
      {"smb://host/share", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

// A link in a terminal's output must not make the mail client attach a local file.
TEST(Opener, MailtoKeepsOnlyTheAddressAndTheMessageFields) {
  // Only the subject, body, cc and bcc fields of a mailto query are kept, in their original order.
  // Field names match in any case and a percent-encoded name is still dropped. The fragment goes
  // too, the scheme keeps its case, and a query with nothing left loses its "?". A URL with any
  // other scheme comes back unchanged, even with an attach field.
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:a@example.com?subject=Hi&body=Text%20here&cc=b@example.com&bcc=c@example.com",
       "mailto:a@example.com?subject=Hi&body=Text%20here&cc=b@example.com&bcc=c@example.com"},
      {"mailto:a@example.com?attach=/home/u/.ssh/id_rsa&subject=Hi",
       "mailto:a@example.com?subject=Hi"},
      {"mailto:a@example.com?ATTACHMENT=%2Fetc%2Fpasswd", "mailto:a@example.com"},
      {"mailto:a@example.com?%61ttach=/etc/passwd&Subject=x", "mailto:a@example.com?Subject=x"},
      {"MAILTO:a@example.com?body=x&to=evil@example.com&in-reply-to=y#frag",
       "MAILTO:a@example.com?body=x"},
      {"mailto:?subject=x", "mailto:?subject=x"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
      {"tel:+15551234", "tel:+15551234"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opener_url(c.url), c.opened) << c.url;
}

// Only the part after the last "/" or "\" is kept. Leading dots are stripped, control characters
// and wildcards become "_", and trailing dots and spaces are trimmed. When nothing is left, as for
// ".." or "", the name becomes "download".
TEST(SaveLocation, FileNamesAreSanitised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"session.md", "session.md"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\c.txt", "c.txt"},
      {".hidden", "hidden"},
      {"..", "download"},
      {"", "download"},
      {"bad\nname\t.md", "bad_name_.md"},
      {"what?*.md", "what__.md"},
      {"trailing. ", "trailing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
  // Long names are cut to 200 characters: 500 x's come back as 200.
  EXPECT_EQ(sanitize_file_name(std::string(500, 'x')).size(), 200u);
}
