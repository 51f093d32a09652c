#include "remote/proxy_message.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;

// A message whose arguments would take hundreds of MiB once parsed is dropped like any frame
// that cannot be read; one that carries a long text (a file's content) is read whole.
TEST(ProxyMessage, HeavyArgumentsAreDroppedLongTextIsRead) {
  constexpr size_t kSize = kProxyMessageMax - 256;
  std::string heavy = R"({"type":"invoke","id":1,"cmd":"x","args":[)";
  while (heavy.size() < kSize)
    heavy += "[],";
  heavy += "[]]}";
  EXPECT_FALSE(read_proxy_message(heavy));

  std::string content(kSize, 'c');
  std::string save =
      R"({"type":"invoke","id":2,"cmd":"save_file_cmd","args":{"path":"/p","content":")" + content +
      "\"}}";
  auto m = read_proxy_message(save);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 2u);
  EXPECT_EQ(m->args["content"].get_ref<const std::string&>().size(), kSize);
  EXPECT_EQ(m->args["path"], "/p");
}
