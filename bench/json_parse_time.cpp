// Time of one parse per MiB of input for the shapes that cost the most per byte, in both
// readers (ordered keeps the keys' order, sorted keeps them in a tree), with and without the
// network budget. An object of many distinct keys is the worst shape for key checks.
// Usage: json_parse_time
#include "base/json.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace mirevolt;

namespace {

constexpr double kMiB = 1 << 20;

std::string wide_object(size_t bytes) {
  std::string t = "{";
  t.reserve(bytes + 64);
  for (size_t i = 0; t.size() < bytes; ++i)
    t += (i ? ",\"key-" : "\"key-") + std::to_string(1'000'000'000 + i) + "\":0";
  return t + "}";
}

std::string objects(size_t bytes) {
  std::string t = "[";
  t.reserve(bytes + 64);
  for (size_t i = 0; t.size() < bytes; ++i)
    t += (i ? ",{\"k\":" : "{\"k\":") + std::to_string(i) + ",\"v\":[1,2]}";
  return t + "]";
}

template <class Parse> double seconds_of(Parse&& parse, bool& ok) {
  auto t0 = std::chrono::steady_clock::now();
  ok = parse();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
  struct Shape {
    const char* name;
    std::function<std::string(size_t)> make;
  } shapes[] = {{"distinct keys", wide_object}, {"small objects", objects}};
  struct Options {
    const char* name;
    JsonParseOptions options;
  } options[] = {{"strict", kStrictJson}, {"network", kNetworkJson}};
  std::printf("%-14s %-8s %8s  %12s %12s  %s\n", "shape", "options", "MiB", "ordered s", "sorted s",
              "ordered / sorted");
  for (const Shape& shape : shapes)
    for (const Options& o : options)
      for (size_t mib : {1, 4, 16}) {
        std::string text = shape.make(mib << 20);
        bool ordered_ok = false, sorted_ok = false;
        double ordered =
            seconds_of([&] { return parse_ordered_json(text, o.options).ok(); }, ordered_ok);
        double sorted = seconds_of([&] { return parse_json(text, o.options).ok(); }, sorted_ok);
        std::printf("%-14s %-8s %8.2f  %9.3f %-2s %9.3f %-2s  %.2f\n", shape.name, o.name,
                    text.size() / kMiB, ordered, ordered_ok ? "" : "R", sorted,
                    sorted_ok ? "" : "R", ordered / sorted);
      }
  std::printf("(R: refused, by the network budget)\n");
  return 0;
}
