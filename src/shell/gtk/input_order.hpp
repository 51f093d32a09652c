#pragma once

#include <webkit2/webkit2.h>

namespace mirevolt::shell {

// Keys and pointer presses reach the page in the order they were made (see shell/input_order.hpp).
void install_input_order(WebKitWebView* view);
// The page has received one more key ("window.key_seen").
void on_page_saw_key();
// The page has received the last press ("window.pointer_seen").
void on_page_saw_press();
// Any message from the page: it is alive.
void on_page_spoke();

} // namespace mirevolt::shell
