/*
 * Serves the application icon at seven fixed sizes from PNG byte arrays declared extern. icon_png
 * maps a size to its array and length. icon_pixbuf decodes those bytes through a GdkPixbufLoader
 * and returns a pixbuf the caller owns.
 */
#include "shell/gtk/icons.hpp"

namespace mirevolt::shell {

namespace icons {
extern const unsigned char kPng16[], kPng24[], kPng32[], kPng48[], kPng64[], kPng128[], kPng256[];
extern const size_t kPng16Size, kPng24Size, kPng32Size, kPng48Size, kPng64Size, kPng128Size,
    kPng256Size;
} // namespace icons

std::string_view icon_png(int size) {
  using namespace icons;
  // Wraps without copying: namespace-scope arrays live for the whole program.
  auto view = [](const unsigned char* p, size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  switch (size) {
  case 16:
    return view(kPng16, kPng16Size);
  case 24:
    return view(kPng24, kPng24Size);
  case 32:
    return view(kPng32, kPng32Size);
  case 48:
    return view(kPng48, kPng48Size);
  case 64:
    return view(kPng64, kPng64Size);
  case 128:
    return view(kPng128, kPng128Size);
  case 256:
    return view(kPng256, kPng256Size);
  // Any other size, such as 20 or 512, gives an empty view, which icon_pixbuf turns into null.
  default:
    return {};
  }
}

GdkPixbuf* icon_pixbuf(int size) {
  std::string_view png = icon_png(size);
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  // The pixbuf is taken only after both write and close succeed; close is what completes the
  // decoding.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out; this extra reference keeps it alive past the unref
    // of the loader and passes to the caller.
    if (out) g_object_ref(out);
  } else {
    // Closed on a failed write too, so the loader is always closed before its last reference goes.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

} // namespace mirevolt::shell
