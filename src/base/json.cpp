#include "base/json.hpp"

#include "base/printable_text.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace mirevolt {
namespace {

constexpr size_t kExcerptMax = 43;

// At most kExcerptMax bytes of input text for an error, cut at a character boundary and made
// printable: a key can hold a line separator or a terminal escape.
std::string excerpt(std::string_view text) {
  return printable_text(text, kExcerptMax);
}

// nlohmann ends some messages with "; last read: '<the token so far>'", which can be the
// whole of a long string: keep its start only.
std::string shorten_last_read(std::string message) {
  constexpr std::string_view kLastRead = "; last read: '";
  auto p = message.find(kLastRead);
  size_t from = p + kLastRead.size();
  if (p == std::string::npos || message.size() <= from || message.back() != '\'') return message;
  std::string token = message.substr(from, message.size() - from - 1);
  message.resize(from);
  return message + excerpt(token) + "'";
}

// Heap bytes of one allocation of `n` bytes, with the allocator's header and rounding.
constexpr size_t chunk(size_t n) {
  return std::max<size_t>(32, (n + 8 + 15) & ~size_t(15));
}
// Heap bytes behind a string of that capacity (short strings live inside the object).
constexpr size_t text_heap(size_t capacity) {
  return capacity > 15 ? chunk(capacity + 1) : 0;
}
// A value's slot: in an array up to four times its 16 bytes (the vector doubles, and holds the
// old and the new block while it moves); in an object a tree node (or an ordered entry with the
// same slack) holding the key and the value.
constexpr size_t kArraySlot = 64;
constexpr size_t kObjectSlot = 96;
constexpr size_t kRootSlot = 16;
constexpr size_t kArrayHeader = 32;
constexpr size_t kObjectHeader = 64;
constexpr size_t kStringHeader = 48;
constexpr size_t kCopyBelow = 1u << 20;

// The positions of an ordered object's keys by hash, so that a key is found or added in constant
// time (the ordered object itself looks keys up one by one). `Entries` are the object's
// (key, value) pairs, every one of them indexed.
class KeyIndex {
public:
  // Below this many keys a plain search is cheaper than the index.
  static constexpr size_t kIndexFrom = 16;

  template <class Entries>
  std::optional<size_t> find(const Entries& entries, std::string_view key) const {
    if (slots_.empty()) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].first == key) return i;
      return std::nullopt;
    }
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return std::nullopt;
      if (entries[slots_[i] - 1].first == key) return slots_[i] - 1;
    }
  }

  // Indexes the entry just added at the end of `entries`.
  template <class Entries> void added(const Entries& entries) {
    size_t count = entries.size();
    if (count < kIndexFrom) return;
    if (count * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
      for (size_t i = 0; i + 1 < count; ++i)
        place(entries[i].first, i);
    }
    place(entries[count - 1].first, count - 1);
  }

private:
  static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  void place(std::string_view key, size_t position) {
    size_t mask = slots_.size() - 1;
    size_t i = hash(key) & mask;
    while (slots_[i] != 0)
      i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(position + 1);
  }

  std::vector<uint32_t> slots_; // position + 1; 0 is free
};

// SAX builder that bounds the nesting depth and can refuse duplicate keys.
template <class J> class BoundedBuilder : public nlohmann::json_sax<J> {
public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit BoundedBuilder(JsonParseOptions options) : options_(options) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override {
    // The reader's buffer grows by doubling: a copy of a short string takes only its size and
    // leaves the buffer for the next string; a long one is moved, not held twice.
    if (v.size() < kCopyBelow && v.capacity() - v.size() > 64) {
      if (!charge(kStringHeader + text_heap(v.size()))) return false;
      return put(J(v));
    }
    if (!charge(kStringHeader + text_heap(v.capacity()))) return false;
    return put(J(std::move(v)));
  }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override { return charge(kObjectHeader) && open(J::object()); }
  bool key(string_t& k) override {
    Frame& frame = stack_.back();
    bool seen;
    if constexpr (kOrdered) {
      pending_position_ = frame.index.find(entries(*frame.value), k);
      seen = pending_position_.has_value();
    } else {
      seen = options_.reject_duplicates && frame.value->contains(k);
    }
    if (seen && options_.reject_duplicates) {
      error_ = "duplicate key `" + excerpt(k) + "`";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return charge(kArrayHeader) && open(J::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable part.
    if (auto p = error_.find("] "); p != std::string::npos) error_ = error_.substr(p + 2);
    error_ = shorten_last_read(std::move(error_));
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }

private:
  static constexpr bool kOrdered = std::is_same_v<J, ordered_json>;

  struct Frame {
    J* value;
    KeyIndex index; // ordered objects only
  };

  // An ordered object's (key, value) list, read by position.
  static auto& entries(J& object) {
    using List = typename J::object_t::Container;
    return static_cast<List&>(object.template get_ref<typename J::object_t&>());
  }

  bool count() {
    if (++values_ > options_.max_values) {
      error_ = "more than " + std::to_string(options_.max_values) + " values";
      return false;
    }
    size_t slot = kRootSlot;
    if (!stack_.empty())
      slot = stack_.back().value->is_object() ? kObjectSlot + text_heap(pending_key_.size())
                                              : kArraySlot;
    return charge(slot);
  }
  // Stores `v` under the pending key of the open object: a repeated key keeps its first place
  // and takes the new value.
  J& put_member(Frame& frame, J&& v) {
    if constexpr (kOrdered) {
      auto& list = entries(*frame.value);
      if (pending_position_) return list[*pending_position_].second = std::move(v);
      list.emplace_back(std::move(pending_key_), std::move(v));
      frame.index.added(list);
      return list.back().second;
    } else {
      return (*frame.value)[pending_key_] = std::move(v);
    }
  }
  bool charge(size_t bytes) {
    used_ += bytes;
    if (options_.max_bytes == 0 || used_ <= options_.max_bytes) return true;
    error_ = "value needs more than " + std::to_string(options_.max_bytes >> 20) + " MiB of memory";
    return false;
  }
  bool put(J&& v) {
    if (!count()) return false;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = stack_.back();
    if (frame.value->is_object()) {
      put_member(frame, std::move(v));
    } else {
      frame.value->push_back(std::move(v));
    }
    return true;
  }
  bool open(J&& container) {
    if (!count()) return false;
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      error_ = "nesting deeper than " + std::to_string(options_.max_depth) + " levels";
      return false;
    }
    J* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else {
      Frame& frame = stack_.back();
      if (frame.value->is_object()) {
        slot = &put_member(frame, std::move(container));
      } else {
        frame.value->push_back(std::move(container));
        slot = &frame.value->back();
      }
    }
    stack_.push_back({slot, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonParseOptions options_;
  J root_;
  std::vector<Frame> stack_;
  size_t values_ = 0;
  size_t used_ = 0;
  string_t pending_key_;
  std::optional<size_t> pending_position_; // of the pending key, when the object has it already
  std::string error_;
};

template <class J> Result<J> parse_with(std::string_view text, JsonParseOptions options) {
  // The reader takes a NUL byte for the end of the input, and JSON has none anywhere: without
  // this check the text after one would never be read.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return failure("syntax error: a NUL byte at offset " + std::to_string(nul));
  BoundedBuilder<J> builder(options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      true);
  } catch (const std::exception& ex) {
    return failure(ex.what());
  }
  if (!ok) return failure(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

} // namespace

Result<json> parse_json(std::string_view text, JsonParseOptions options) {
  return parse_with<json>(text, options);
}

Result<ordered_json> parse_ordered_json(std::string_view text, JsonParseOptions options) {
  return parse_with<ordered_json>(text, options);
}

std::string dump_json(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dump_json(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

int json_depth(const json& value, int stop_at) {
  // Iterative, so a deep value cannot exhaust the stack.
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    if (deepest >= stop_at) return deepest;
    for (const auto& child : *v)
      todo.push_back({&child, d + 1});
  }
  return deepest;
}

} // namespace mirevolt
