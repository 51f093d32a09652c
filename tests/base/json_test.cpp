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
    EXPECT_EQ(r.value.has_value(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  auto r = parse_json(deep);
  EXPECT_FALSE(r.value);
  EXPECT_NE(r.error.find("nesting"), std::string::npos);
}

TEST(Json, OrderedParseKeepsOrderAndDumpReplacesInvalidUtf8) {
  auto v = parse_ordered_json(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_json(*v), R"({"z":1,"a":2})");
  json bad = std::string("a\xff") + "b";
  EXPECT_EQ(dump_json(bad), "\"a\xEF\xBF\xBD"
                            "b\"");
}
