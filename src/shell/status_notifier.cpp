/*
 * Supplies what the tray icon exports on the session bus: the StatusNotifierItem interface as
 * introspection XML, and icon images converted to that interface's pixel format. The XML declares
 * read-only properties, four methods that take coordinates or a scroll delta, and change signals.
 * argb_pixels repacks 8-bit RGB or RGBA rows into the ARGB bytes that IconPixmap and ToolTip
 * carry.
 */
#include "shell/status_notifier.hpp"

namespace mirevolt::shell {

std::string_view status_notifier_item_xml() {
  // Types are D-Bus signatures: a(iiay) is a list of (width, height, bytes) images, and the
  // tooltip is (icon name, images, title, text).
  return R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)XML";
}

std::string argb_pixels(const uint8_t* pixels, int width, int height, int stride, bool has_alpha) {
  std::string out;
  // A null buffer or a non-positive size gives an empty string.
  if (!pixels || width <= 0 || height <= 0) return out;
  int channels = has_alpha ? 4 : 3;
  // The output always has 4 bytes per pixel, whatever the input format: a 16x16 icon gives 1024
  // bytes.
  out.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Each row starts stride bytes after the previous one, so any padding at the end of a row is
    // skipped.
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * channels;
      // Bytes go out as A, R, G, B, which is 32-bit ARGB in big-endian order. Without an alpha
      // channel, every pixel is fully opaque (0xff).
      out.push_back(static_cast<char>(has_alpha ? p[3] : 0xff));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[2]));
    }
  }
  return out;
}

} // namespace mirevolt::shell
