/*
 * Tests the relay envelope helpers: the builders that turn outgoing host frames into JSON text,
 * and the lenient readers that turn incoming frames and proxy payloads into structs. The
 * envelope's own keys are written in alphabetical order, but records the caller builds as
 * ordered_json keep their insertion order. The readers never reject a member of the wrong type.
 * They substitute an empty string, zero, an empty object or no value instead. Only text that is
 * not a JSON object fails to read as a frame.
 */
#include "cloud/relay/envelope.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;

// Every expected string lists the envelope and payload keys alphabetically ("channel" before
// "clientId" before "payload" before "relay"), so a change to key ordering in the builders breaks
// these literal comparisons.
TEST(RelayEnvelope, HostFramesAreWrittenWithAscendingKeys) {
  EXPECT_EQ(
      relay_msg_frame("c1", proxy_result_payload(7, true)),
      R"({"channel":"proxy","clientId":"c1","payload":{"data":true,"id":7,"type":"result"},"relay":"msg"})");
  EXPECT_EQ(
      relay_msg_frame("c2", proxy_error_payload(0, "Unknown command: x")),
      R"({"channel":"proxy","clientId":"c2","payload":{"data":"Unknown command: x","id":0,"type":"error"},"relay":"msg"})");
  EXPECT_EQ(
      relay_msg_frame("c", proxy_event_payload("pty-exit-term-1", nullptr)),
      R"({"channel":"proxy","clientId":"c","payload":{"event":"pty-exit-term-1","payload":null,"type":"event"},"relay":"msg"})");
  // The payload is parsed as ordered_json, so its inner {"b":1,"a":2} keeps b before a; only the
  // keys the envelope adds are sorted.
  EXPECT_EQ(
      relay_broadcast_frame(
          ordered_json::parse(R"({"event":"e","payload":{"b":1,"a":2},"type":"event"})")),
      R"({"channel":"proxy","payload":{"event":"e","payload":{"b":1,"a":2},"type":"event"},"relay":"broadcast"})");
  EXPECT_EQ(relay_reauth_response_frame("ch-1", "a.b.c"),
            R"({"challengeId":"ch-1","proof":"a.b.c","relay":"reauth_response"})");
}

TEST(RelayEnvelope, RecordsInsideKeepTheirOrderAndBadBytesAreReplaced) {
  ordered_json record;
  record["zeta"] = 1;
  // "\xff" is not valid UTF-8; the expected text shows it written as the replacement character EF
  // BF BD instead of making serialization throw.
  record["alpha"] = std::string("x\xff");
  EXPECT_EQ(relay_msg_frame("c", proxy_result_payload(1, record)),
            "{\"channel\":\"proxy\",\"clientId\":\"c\",\"payload\":{\"data\":{\"zeta\":1,\"alpha\":"
            "\"x\xEF\xBF\xBD\"},"
            "\"id\":1,\"type\":\"result\"},\"relay\":\"msg\"}");
  // A lead byte with no continuation at the end of a string must not throw either.
  EXPECT_NO_THROW(relay_msg_frame("c", proxy_error_payload(1, "bad \xc3")));
}

TEST(RelayEnvelope, FramesThatAreNotObjectsAreSkipped) {
  // Empty text, non-JSON, an array, a bare string, a truncated object and null each read as no
  // frame at all.
  for (const char* text : {"", "nope", "[1,2]", "\"msg\"", "{\"relay\":", "null"})
    EXPECT_FALSE(read_relay_frame(text)) << text;
}

TEST(RelayEnvelope, FrameMembersTakeLenientDefaults) {
  struct Case {
    const char* text;
    std::string relay, client, channel, challenge;
    json payload;
  };
  const Case cases[] = {
      {R"({"relay":"msg","clientId":"c1","channel":"proxy","payload":{"a":1}})", "msg", "c1",
       "proxy", "", json{{"a", 1}}},
      {R"({"relay":7,"clientId":1,"channel":null})", "", "", "", "", nullptr},
      {R"({"channel":"proxy","payload":{"type":"invoke"}})", "", "", "proxy", "",
       json{{"type", "invoke"}}},
      {R"({"relay":"reauth_challenge","challengeId":"x"})", "reauth_challenge", "", "", "x",
       nullptr},
      {R"({"relay":"reauth_challenge","challengeId":5})", "reauth_challenge", "", "", "", nullptr},
      {R"({"relay":"client_left","clientId":"c9","extra":[1]})", "client_left", "c9", "", "",
       nullptr},
  };
  for (const auto& c : cases) {
    auto f = read_relay_frame(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->relay, c.relay) << c.text;
    EXPECT_EQ(f->client_id, c.client) << c.text;
    EXPECT_EQ(f->channel, c.channel) << c.text;
    EXPECT_EQ(f->challenge_id, c.challenge) << c.text;
    EXPECT_EQ(f->payload, c.payload) << c.text;
  }
}

TEST(RelayEnvelope, ProxyPayloadsTakeLenientDefaults) {
  struct Case {
    const char* payload;
    std::string type;
    uint64_t id;
    std::string cmd;
    json args;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {R"({"type":"invoke","id":7,"cmd":"x","args":{"a":1}})",
       "invoke",
       7,
       "x",
       json{{"a", 1}},
       {}},
      {R"({"type":"invoke","cmd":"list_running_terminals"})",
       "invoke",
       0,
       "list_running_terminals",
       json::object(),
       {}},
      {R"({"type":"invoke","id":-1,"cmd":"x"})", "invoke", 0, "x", json::object(), {}},
      {R"({"type":"invoke","id":7.0,"cmd":"x"})", "invoke", 0, "x", json::object(), {}},
      {R"({"type":"invoke","id":"7","cmd":"x"})", "invoke", 0, "x", json::object(), {}},
      {R"({"type":"invoke","id":18446744073709551615,"cmd":3,"args":null})",
       "invoke",
       18446744073709551615u,
       "",
       nullptr,
       {}},
      {R"({"type":"listen","event":"pty-data-term-1"})", "listen", 0, "", json::object(),
       "pty-data-term-1"},
      {R"({"type":"listen","event":5})", "listen", 0, "", json::object(), {}},
      {R"({"type":5})", "", 0, "", json::object(), {}},
      {R"("invoke")", "", 0, "", json::object(), {}},
      {R"(null)", "", 0, "", json::object(), {}},
  };
  for (const auto& c : cases) {
    ProxyRequest r = read_proxy_request(json::parse(c.payload));
    EXPECT_EQ(r.type, c.type) << c.payload;
    EXPECT_EQ(r.id, c.id) << c.payload;
    EXPECT_EQ(r.cmd, c.cmd) << c.payload;
    EXPECT_EQ(r.args, c.args) << c.payload;
    EXPECT_EQ(r.event, c.event) << c.payload;
  }
}

TEST(RelayEnvelope, ChannelsAndStreamListens) {
  // The "terminal:" prefix is matched exactly and case-sensitively. A bare prefix yields an empty
  // id, which is still a value and is distinct from no match.
  EXPECT_EQ(terminal_channel_id("terminal:term-1"), "term-1");
  EXPECT_EQ(terminal_channel_id("terminal:"), "");
  EXPECT_FALSE(terminal_channel_id("proxy"));
  EXPECT_FALSE(terminal_channel_id("Terminal:term-1"));

  struct Case {
    const char* event;
    std::optional<std::string> id;
    bool is_data;
  };
  // Only the "pty-data-" and "pty-exit-" prefixes are accepted. "pty-data-" alone yields an empty
  // terminal id, while "pty-created" and "pty-datum-1" yield nothing.
  const Case cases[] = {{"pty-data-term-1", "term-1", true},
                        {"pty-exit-term-2", "term-2", false},
                        {"pty-data-", "", true},
                        {"pty-created", std::nullopt, false},
                        {"pty-datum-1", std::nullopt, false}};
  for (const auto& c : cases) {
    auto l = read_stream_listen(c.event);
    ASSERT_EQ(l.has_value(), c.id.has_value()) << c.event;
    if (!l) continue;
    EXPECT_EQ(l->terminal_id, *c.id);
    EXPECT_EQ(l->is_data, c.is_data);
  }
}
