#pragma once
// A desktop enrolled as a controller against the stand-in: its key in the in-memory store,
// registered with the stand-in, and the controller keys of the configuration written.
#include "cloud/controller/client.hpp"
#include "cloud_fixture.hpp"

namespace mirevolt::testing {

class ControllerFixture : public CloudFixture {
protected:
  KeyPair enroll(const std::string& device_id = "ctl-1") {
    auto pair = crypto_generate_key_pair();
    EXPECT_TRUE(pair.ok());
    std::string stored = crypto_encode_private_key(pair->secret_key);
    EXPECT_TRUE(store_->put(kControllerKeyEntry, stored).ok());
    cloud_->add_secret(stored);
    cloud_->register_controller_key(pair->key_thumbprint, device_id);
    Status saved = update_config([&](Config& c) {
      c.cloudControllerEnabled = true;
      c.cloudControllerDeviceId = device_id;
    });
    EXPECT_TRUE(saved.ok()) << saved.error();
    thumbprint_ = pair->key_thumbprint;
    return *pair;
  }
  // A token the stand-in knows, cached until `expires_at_ms`.
  std::string cache_token(int64_t expires_at_ms) {
    std::string token = cloud_->issue_controller_token(thumbprint_);
    state_->controller_token.set(CachedToken{token, expires_at_ms});
    return token;
  }
  std::string cache_step_up(int64_t expires_at_ms, int64_t standin_lifetime_s = 3600) {
    std::string token = cloud_->issue_step_up_token(standin_lifetime_s);
    state_->step_up_token.set(CachedToken{token, expires_at_ms});
    return token;
  }
  void short_limits(std::chrono::milliseconds total = std::chrono::milliseconds(400)) {
    CloudSettings s = settings_for(*cloud_);
    s.request_timeout = total;
    set_cloud_settings(s);
  }
  size_t token_requests() const { return cloud_->requests_to("/api/controllers/token").size(); }

  std::string thumbprint_;
};

} // namespace mirevolt::testing
