#pragma once
// Text that came from the cloud (an error body, a close reason, a relay's error reply) made safe
// to log, store, show and send back: every token this process holds replaced, then cut and
// cleaned like any text from outside.
#include "app/state.hpp"
#include "base/printable_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

// The bound for text taken from one cloud answer.
inline constexpr size_t kCloudTextMax = kPrintableTextMax;
// The bound for one relay log line or stored error, which may quote a cloud text.
inline constexpr size_t kRelayLineMax = 1024;

inline constexpr std::string_view kTokenPlaceholder = "[token]";

// Every occurrence of a token the state holds (device, controller, step-up) replaced by
// "[token]", in one pass over the text: an inserted placeholder is never searched again.
std::string scrub_held_tokens(AppState& state, std::string_view text);

// The one way a cloud text reaches the relay log, the stored error, standard error or the
// window: tokens scrubbed first (a cut could otherwise split one), then cut and cleaned.
std::string cloud_text(AppState& state, std::string_view text, size_t max = kCloudTextMax);

} // namespace mirevolt
