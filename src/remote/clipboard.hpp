#pragma once
// The text of the X11 CLIPBOARD selection of `DISPLAY`.
#include "base/result.hpp"

#include <string>

namespace mirevolt {

inline constexpr const char* kClipboardEmpty =
    "The clipboard contents were not available in the requested format or the clipboard is "
    "empty.";
inline constexpr const char* kClipboardUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr const char* kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kClipboardConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr const char* kClipboardUnknownPrefix =
    "Unknown error while interacting with the clipboard: ";

// The selection's text, asked for as UTF8_STRING, then STRING.
Result<std::string> clipboard_get_text();

// Makes `text` the selection's content; it stays available to other clients until one of them
// takes the selection.
Status clipboard_set_text(std::string text);

} // namespace mirevolt
