#pragma once
// A desktop enrolled as a controller, with the real dispatcher, reaching the stand-in's relay
// as a client. The stand-in's client links are scripted by the tests.
#include "cloud/controller/relay_client.hpp"
#include "cloud/controller_fixture.hpp"

#include <future>

namespace mirevolt::testing {

class RelayClientFixture : public ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    use_dispatcher();
  }
  void TearDown() override {
    relay_client_disconnect_all(*state_);
    ControllerFixture::TearDown();
  }

  Answer call(std::string_view name, json payload = json::object()) {
    return dispatcher_->call(name, std::move(payload));
  }
  std::future<Answer> start(std::string name, json payload) {
    // The promise is shared, so the callback can complete it whenever, and on whichever thread,
    // the dispatcher answers.
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    dispatcher_->dispatch_or_not_found(
        {std::move(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
    return fut;
  }
  std::future<Answer> invoke(const std::string& session, const std::string& cmd,
                             json args = json::object()) {
    return start("relay_client_invoke", {{"sessionId", session}, {"cmd", cmd}, {"args", args}});
  }
  // Connects to `instance` and waits for the stand-in's side of the link.
  std::string connect(std::shared_ptr<RelayLink>& link, const std::string& instance = "inst-1") {
    // Counting links first makes the wait target this connect's link, not an earlier one. On
    // failure the link is left untouched and an empty id is returned.
    size_t before = cloud_->client_links().size();
    Answer a = call("relay_client_connect", {{"instanceId", instance}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    if (!a.is_ok()) return {};
    link = cloud_->wait_client_link(before + 1);
    EXPECT_TRUE(link);
    return a.value["sessionId"].get<std::string>();
  }
  void invoke_limit(std::chrono::milliseconds limit) {
    CloudSettings s = cloud_settings();
    s.relay_invoke_timeout = limit;
    set_cloud_settings(s);
  }
  size_t sessions() { return state_->relay_client_sessions.lock()->size(); }
  std::string prefix(const std::string& session) { return "relay-client-" + session + "-"; }

  static bool ready(std::future<Answer>& f,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return f.wait_for(wait) == std::future_status::ready;
  }
  static Answer get(std::future<Answer>& f) {
    // Bounded at 20 s, so a missing reply fails the test instead of hanging it.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return Answer::fail("no answer within 20 s");
    return f.get();
  }
  static json frame_of(RelayLink& l) {
    auto f = l.next_frame();
    // No frame gives null, and a frame that is not JSON gives a discarded value; neither is an
    // object.
    return f ? json::parse(*f, nullptr, false) : json();
  }
  static json result(uint64_t id, json data) {
    return {{"channel", "proxy"}, {"payload", {{"type", "result"}, {"id", id}, {"data", data}}}};
  }
  static json event(const json& name, json payload) {
    json p = {{"type", "event"}, {"payload", std::move(payload)}};
    // A null name leaves out the event key entirely, so unnamed events can be sent; non-string
    // names go out as they are.
    if (!name.is_null()) p["event"] = name;
    return {{"channel", "proxy"}, {"payload", p}};
  }
};

} // namespace mirevolt::testing
