#pragma once
// The tray icon as a StatusNotifierItem on the session bus: what the item exports, apart from
// the bus library.
#include <cstdint>
#include <string>
#include <string_view>

namespace mirevolt::shell {

inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kMenuPath = "/MenuBar";
inline constexpr std::string_view kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kWatcherInterface = "org.kde.StatusNotifierWatcher";

// The item's interface as D-Bus introspection XML.
std::string_view status_notifier_item_xml();

// One icon image as the item's pixmaps carry it: 32-bit ARGB in network byte order, from
// 8-bit RGB(A) rows of `stride` bytes.
std::string argb_pixels(const uint8_t* pixels, int width, int height, int stride, bool has_alpha);

} // namespace mirevolt::shell
