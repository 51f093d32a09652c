#pragma once
// Icons rendered from the repository's SVG at build time.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <string_view>

namespace mirevolt::shell {

// PNG bytes of the icon at 16, 24, 32, 48, 64, 128 or 256 pixels; empty for other sizes.
std::string_view icon_png(int size);
// Decoded icon, or null when the bytes do not decode. The caller owns the reference.
GdkPixbuf* icon_pixbuf(int size);

} // namespace mirevolt::shell
