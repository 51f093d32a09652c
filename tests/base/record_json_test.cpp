/*
 * Tests the mapping between plain structs and JSON that a constexpr tuple of field(name, member)
 * entries drives in both directions: fields_to_json writes every listed member in list order, and
 * read_fields fills members from the keys present and names the key of the first value that does
 * not fit. Shade and Inner show how a custom type joins in, through to_string, to_json and
 * read_value overloads in the same namespace. Result and Status are checked as the value-or-error
 * carriers those reads return.
 */
#include "base/record_json.hpp"

#include <gtest/gtest.h>

namespace mirevolt {
namespace {

enum class Shade { Light, Dark };
std::string_view to_string(Shade s) {
  return s == Shade::Dark ? "dark" : "light";
}
// Any value other than the two exact strings returns false without touching `out`; read_fields
// then reports the field's key, as the "grey" case shows.
bool read_value(const json& v, Shade& out) {
  if (v == "light") out = Shade::Light;
  else if (v == "dark") out = Shade::Dark;
  else return false;
  return true;
}

struct Inner {
  std::string name;
};
constexpr auto kInnerFields = std::tuple{field("name", &Inner::name)};
ordered_json to_json(const Inner& i) {
  return fields_to_json(i, kInnerFields);
}
// MissingKey::Fail makes an absent "name" an error, so `{"inner":[{}]}` fails, while Sample is
// read with the default and accepts `{}`.
bool read_value(const json& v, Inner& i) {
  return read_fields(v, i, kInnerFields, MissingKey::Fail).ok();
}

struct Sample {
  std::string zeta;
  bool alpha = false;
  // A uint32_t, so 4294967295 reads while 4294967296, -1 and 1.5 are refused.
  uint32_t count = 7;
  // An empty optional is written as null, and null reads back as empty.
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Shade shade = Shade::Light;
  json extra;
  std::vector<Inner> inner;
};
// The order of this list is the key order of the output, which is why "zeta" comes before "alpha".
constexpr auto kSampleFields = std::tuple{
    field("zeta", &Sample::zeta),   field("alpha", &Sample::alpha), field("count", &Sample::count),
    field("note", &Sample::note),   field("tags", &Sample::tags),   field("shade", &Sample::shade),
    field("extra", &Sample::extra), field("inner", &Sample::inner)};

TEST(RecordJson, WritesEveryFieldInListOrder) {
  Sample s{"z", true, 3, std::nullopt, {"a", "b"}, Shade::Dark, json{{"k", 1}}, {{"n"}}};
  EXPECT_EQ(dump_json(fields_to_json(s, kSampleFields)),
            R"({"zeta":"z","alpha":true,"count":3,"note":null,"tags":["a","b"],"shade":"dark",)"
            R"("extra":{"k":1},"inner":[{"name":"n"}]})");
}

TEST(RecordJson, ReadsPresentKeysAndNamesTheFirstMisfit) {
  struct Case {
    const char* text;
    // On success Status::error() is empty, so both outcomes compare as strings.
    const char* error; // empty: reads
  } cases[] = {
      {R"({})", ""},
      {R"({"zeta":"x","alpha":true,"count":4294967295,"note":"n","tags":[],"shade":"dark"})", ""},
      {R"({"note":null})", ""},
      {R"({"unknown":1})", ""},
      {R"({"count":4294967296})", "count"},
      {R"({"count":-1})", "count"},
      {R"({"count":1.5})", "count"},
      {R"({"alpha":"yes"})", "alpha"},
      {R"({"tags":["a",1]})", "tags"},
      {R"({"shade":"grey"})", "shade"},
      {R"({"zeta":null})", "zeta"},
      {R"({"inner":[{"name":"a"}]})", ""},
      {R"({"inner":[{}]})", "inner"},
      {R"([])", "not an object"},
  };
  for (const auto& c : cases) {
    // A fresh Sample per case, so a failed read leaves nothing behind for the next case.
    Sample s;
    Status r = read_fields(json::parse(c.text), s, kSampleFields);
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordJson, ReadBackEqualsWritten) {
  Sample s{"z", true, 3, "note", {"a"}, Shade::Dark, json{{"k", 1}}, {}};
  Sample back;
  // The read-back list leaves out "inner", so the written "inner":[] is skipped like any unknown
  // key.
  ASSERT_TRUE(read_fields(json::parse(dump_json(fields_to_json(s, kSampleFields))), back,
                          std::tuple{field("zeta", &Sample::zeta), field("alpha", &Sample::alpha),
                                     field("count", &Sample::count), field("note", &Sample::note),
                                     field("tags", &Sample::tags), field("shade", &Sample::shade),
                                     field("extra", &Sample::extra)}));
  EXPECT_EQ(back.zeta, "z");
  EXPECT_TRUE(back.alpha);
  EXPECT_EQ(back.count, 3u);
  EXPECT_EQ(back.note, "note");
  EXPECT_EQ(back.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(back.shade, Shade::Dark);
  EXPECT_EQ(back.extra, json({{"k", 1}}));
}

TEST(Result, HoldsValueOrErrorText) {
  Result<std::string> good = std::string("value");
  Result<std::string> bad = failure("why");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good.error(), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "why");
  // value_or on a failed Result gives the fallback.
  EXPECT_EQ(std::move(bad).value_or("fallback"), "fallback");
  Status done;
  Status failed = failure("no");
  EXPECT_TRUE(done);
  EXPECT_EQ(failed.error(), "no");
}

} // namespace
} // namespace mirevolt
