#include "cloud/printable_text.hpp"

#include <algorithm>
#include <vector>

namespace mirevolt {
namespace {

// The held tokens, after the placeholder itself: a text scrubbed before passes unchanged.
std::vector<std::string> held_tokens(AppState& state) {
  std::vector<std::string> tokens{std::string(kTokenPlaceholder)};
  for (auto* slot : {&state.device_token, &state.controller_token, &state.step_up_token})
    if (auto cached = slot->copy(); cached && !cached->token.empty())
      tokens.push_back(std::move(cached->token));
  return tokens;
}

} // namespace

std::string scrub_held_tokens(AppState& state, std::string_view text) {
  std::vector<std::string> tokens = held_tokens(state);
  if (tokens.size() == 1) return std::string(text);
  // The next occurrence of each token at or after `from`; refreshed only once passed.
  std::vector<size_t> next(tokens.size(), 0);
  auto refresh = [&](size_t from) {
    for (size_t k = 0; k < tokens.size(); ++k)
      if (next[k] != std::string_view::npos && next[k] < from) next[k] = text.find(tokens[k], from);
  };
  for (size_t k = 0; k < tokens.size(); ++k)
    next[k] = text.find(tokens[k]);
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (true) {
    // The earliest match; at one place the longest token wins.
    size_t best = tokens.size();
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (next[k] == std::string_view::npos) continue;
      if (best == tokens.size() || next[k] < next[best] ||
          (next[k] == next[best] && tokens[k].size() > tokens[best].size()))
        best = k;
    }
    if (best == tokens.size()) break;
    out.append(text.substr(from, next[best] - from));
    out.append(kTokenPlaceholder); // for the placeholder itself: the same text
    from = next[best] + tokens[best].size();
    refresh(from);
  }
  out.append(text.substr(from));
  return out;
}

std::string cloud_text(AppState& state, std::string_view text, size_t max) {
  return printable_text(scrub_held_tokens(state, text), max);
}

} // namespace mirevolt
