#include "base/json.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;

TEST(Json, StrictParseFailures) {
  struct Case {
    std::string text;
    bool reject_duplicates;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true, true},
      {R"(  {"a":1}  )", true, true},
      {R"({"a":1,"a":2})", true, false},
      {R"({"a":1,"a":2})", false, true},
      {R"({"a":1} x)", false, false},
      {R"({"a":1}{"b":2})", false, false},
      {R"({"a":)", false, false},
      {"", false, false},
      {std::string(128, '[') + std::string(128, ']'), false, true},
      {std::string(129, '[') + std::string(129, ']'), false, false},
  };
  for (const auto& c : cases) {
    JsonParseOptions options = kStrictJson;
    options.reject_duplicates = c.reject_duplicates;
    auto r = parse_json(c.text, options);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  auto r = parse_json(deep);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nesting"), std::string::npos);
}

// A document of many small values would grow about twenty times in memory: the number of values
// is capped like the depth, for both readers.
TEST(Json, ValueCountIsCapped) {
  auto array_of = [](size_t elements, std::string_view element) {
    std::string text = "[";
    text.reserve(elements * (element.size() + 1) + 2);
    for (size_t i = 0; i < elements; ++i) {
      if (i) text += ',';
      text += element;
    }
    return text + "]";
  };
  JsonParseOptions ten{.max_values = 10};
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {array_of(9, "0"), true}, // the array itself counts as one value
      {array_of(10, "0"), false},
      {array_of(10, "[]"), false},
      {R"({"a":{"b":[1,2,3]},"c":[4,5]})", true},
      {R"({"a":{"b":[1,2,3]},"c":[4,5,6,7]})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, ten);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "more than 10 values");
    }
    EXPECT_EQ(parse_ordered_json(c.text, ten).ok(), c.ok) << c.text;
  }
  // The default is the fixed cap.
  auto over = parse_json(array_of(kJsonMaxValues, "0"));
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "more than " + std::to_string(kJsonMaxValues) + " values");
}

TEST(Json, OrderedParseKeepsOrderAndDumpReplacesInvalidUtf8) {
  auto v = parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), R"({"z":1,"a":2})");
  json bad = std::string("a\xff") + "b";
  EXPECT_EQ(dump_json(bad), "\"a\xEF\xBF\xBD"
                            "b\"");
}

namespace {

std::string repeated(std::string_view open, std::string_view item, std::string_view close,
                     size_t bytes) {
  std::string text(open);
  text.reserve(bytes + item.size() + close.size());
  for (size_t i = 0; text.size() + item.size() + close.size() < bytes; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + std::string(close);
}

} // namespace

// A network message of any shape up to the caps is parsed within the budget or refused with a
// clear error: small values that grow twenty times in memory are refused, a long string (a
// file's text, terminal input) is read.
TEST(Json, NetworkBudgetRefusesHeavyShapesAndReadsLongStrings) {
  constexpr size_t kSize = 12u << 20;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty arrays", repeated("[", "[]", "]", kSize), false},
      {"empty objects", repeated("[", "{}", "]", kSize), false},
      {"long keys",
       [] {
         std::string t = "{";
         for (size_t i = 0; t.size() < kSize; ++i) {
           if (i) t += ',';
           t += "\"key-" + std::to_string(1'000'000'000 + i) + "-padding\":0";
         }
         return t + "}";
       }(),
       false},
      {"short strings", repeated("[", "\"ab\"", "]", kSize), false},
      {"long string", "{\"content\":\"" + std::string(kSize, 'x') + "\"}", true},
      {"some long strings", repeated("[", "\"" + std::string(4096, 'y') + "\"", "]", kSize), true},
  };
  for (const auto& c : cases) {
    for (JsonParseOptions options : {kNetworkJson, kStrictNetworkJson}) {
      auto r = parse_json(c.text, options);
      EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error();
      if (!c.ok) {
        EXPECT_EQ(r.error(), "value needs more than 40 MiB of memory") << c.name;
      }
    }
    EXPECT_EQ(parse_ordered_json(c.text, kNetworkJson).ok(), c.ok) << c.name;
    // Files read from disk keep the earlier bounds.
    if (c.ok) {
      EXPECT_TRUE(parse_json(c.text).ok()) << c.name;
    }
  }
}

// The reader stops at a NUL byte as if the input ended there; JSON has none anywhere, so the
// whole text is read or refused, whatever follows.
TEST(Json, ANulByteAnywhereRefusesTheText) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "{\"a\":1}\0{\"b\":2} junk"s, "{\"a\":1}\0\xff\xfe"s, "{\"a\":1}\0"s,
      "{\"a\":1}  \0  "s,           "\0{\"a\":1}"s,         "[1,\0 2]"s,
      "{\"a\":\"x\0y\"}"s,
  };
  for (const std::string& text : texts) {
    for (JsonParseOptions options : {JsonParseOptions{}, kStrictJson, kStrictNetworkJson}) {
      auto r = parse_json(text, options);
      EXPECT_FALSE(r.ok()) << ::testing::PrintToString(text);
      if (!r.ok()) {
        EXPECT_NE(r.error().find("NUL"), std::string::npos) << r.error();
      }
      EXPECT_FALSE(parse_ordered_json(text, options).ok()) << ::testing::PrintToString(text);
    }
  }
  EXPECT_TRUE(parse_json("{\"a\":\"x\\u0000y\"}").ok()); // an escaped NUL is a character
}

// An object with many distinct keys reads like any other shape in both readers: each key is
// checked against the others and stored in constant time. At the old cost (every key compared
// with every earlier one) the ordered read of this object takes minutes.
TEST(Json, WideObjectsReadInBothReadersWithTheirKeyRules) {
  constexpr size_t kKeys = 400'000;
  std::string text = "{";
  for (size_t i = 0; i < kKeys; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  auto ordered = parse_ordered_json(text + "}", kStrictJson);
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  ASSERT_EQ(ordered->size(), kKeys);
  size_t i = 0;
  for (auto it = ordered->begin(); it != ordered->end(); ++it, ++i)
    ASSERT_EQ(it.key(), "k" + std::to_string(i));
  EXPECT_EQ((*ordered)["k123456"], 123456);
  EXPECT_TRUE(parse_json(text + "}", kStrictJson).ok());

  // A key given again, far from its first place: refused by the strict readers; otherwise the
  // later value wins and the key keeps its first place, in both readers.
  std::string repeated = text + ",\"k7\":\"again\"}";
  EXPECT_EQ(parse_ordered_json(repeated, kStrictJson).error(), "duplicate key `k7`");
  EXPECT_EQ(parse_json(repeated, kStrictJson).error(), "duplicate key `k7`");
  auto later = parse_ordered_json(repeated);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->size(), kKeys);
  EXPECT_EQ(std::next(later->begin(), 7).key(), "k7");
  EXPECT_EQ((*later)["k7"], "again");
  EXPECT_EQ((*parse_json(repeated))["k7"], "again");
  // Small objects, below the index, follow the same rules; nested objects keep their own keys.
  auto small = parse_ordered_json(R"({"b":1,"a":{"b":2,"a":3},"b":4})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(dump_json(*small), R"({"b":4,"a":{"b":2,"a":3}})");
  EXPECT_FALSE(parse_ordered_json(R"({"b":1,"a":{"b":2,"a":3},"b":4})", kStrictJson).ok());
  EXPECT_TRUE(parse_ordered_json(R"({"b":1,"a":{"b":2,"a":3}})", kStrictJson).ok());
}

// Texts from the input in an error stay short and free of control characters.
TEST(Json, ErrorsQuoteLittleOfTheInput) {
  auto dup = parse_json("{\"" + std::string(5000, 'k') + "\\n[0.0] forged\":1,\"" +
                            std::string(5000, 'k') + "\\n[0.0] forged\":2}",
                        kStrictJson);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate key `" + std::string(40, 'k') + "\xe2\x80\xa6`");
  auto bad = parse_json("[\"" + std::string(5000, 'z') + "\x01\"]");
  ASSERT_FALSE(bad.ok());
  EXPECT_LT(bad.error().size(), 300u) << bad.error();
  EXPECT_EQ(bad.error().find('\x01'), std::string::npos);
}
