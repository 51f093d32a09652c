/*
 * Signs the desktop in as a controller and parses the cloud's answers. controller_sign_in starts a
 * callback flow whose worker, controller_sign_in_flow, passes the browser's code to
 * exchange_controller_code. That step makes a fresh key pair, puts its private key in the keyring
 * and posts the code, a proof and the public key to the exchange endpoint. A parsed answer keeps
 * the new key, and record_exchange caches the token and writes the device keys to the
 * configuration. Only after that is /api/me fetched, and record_profile copies the profile into
 * the controller's configuration keys. The strict readers check each body against a table of
 * fields.
 */
#include "cloud/controller/sign_in.hpp"

#include "app/config.hpp"
#include "base/http_status.hpp"
#include "base/paths.hpp"
#include "cloud/clock.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/dpop.hpp"
#include "cloud/http.hpp"
#include "cloud/key_swap.hpp"
#include "cloud/keys.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "cloud/sign_in_flow.hpp"
#include "cloud/strict_record.hpp"

namespace mirevolt {

CallbackFlow controller_callback_flow(const std::string& web_origin) {
  return CallbackFlow{
      .missing_code_message = std::string(kMissingControllerCode),
      .heading = "Sign-in received",
      .subtitle = "Mirevolt is finishing the sign-in; its window shows the result. "
                  "Redirecting...",
      .redirect_url = web_origin + "/dashboard/account",
      .code_message =
          [](const QueryMap& query, const std::string& code) {
            // Only the exact text "1" counts: "?step_up=1" gives stepUp true, while
            // "?step_up=true" or no step_up gives false.
            auto step_up = query.find("step_up");
            return json{{"code", code},
                        {"stepUp", step_up != query.end() && step_up->second == "1"}};
          },
  };
}

// The device id and the token are required, so the strict reader has already refused a body
// without them and both dereferences are safe. An absent expiresIn stays empty here and is filled
// in later by record_exchange.
Result<ControllerExchangeResponse> read_controller_exchange_response(std::string_view body) {
  static constexpr FieldSpec kFields[] = {{"controllerDeviceId", FieldKind::Id, true},
                                          {"accessToken", FieldKind::Token, true},
                                          {"expiresIn", FieldKind::Int64, false}};
  // The indexes into v follow the order of kFields, so reordering the table means renumbering
  // every access below.
  auto record = read_strict_record(body, kFields);
  if (!record) return failure(record.error());
  auto& v = *record;
  return ControllerExchangeResponse{*text_field(v[0]), *text_field(v[1]), int_field(v[2])};
}

namespace {

// All eleven fields are required, so each dereference below holds once the read succeeds. The
// error is prefixed with "activeOrganization: " so a nested failure names its record in the
// profile's error.
Result<ControllerProfileOrganization> read_organization(const json& value) {
  static constexpr FieldSpec kFields[] = {{"organizationId", FieldKind::Id, true},
                                          {"organizationName", FieldKind::Label, true},
                                          {"role", FieldKind::Label, true},
                                          {"isPersonal", FieldKind::Bool, true},
                                          {"organizationType", FieldKind::Label, true},
                                          {"billingModel", FieldKind::Label, true},
                                          {"ownershipModel", FieldKind::Label, true},
                                          {"effectivePlan", FieldKind::Label, true},
                                          {"effectivePlanSource", FieldKind::Label, true},
                                          {"enforcedPlan", FieldKind::Label, true},
                                          {"planModelAligned", FieldKind::Bool, true}};
  auto record = read_strict_fields(value, kFields);
  if (!record) return failure("activeOrganization: " + record.error());
  auto& v = *record;
  return ControllerProfileOrganization{*text_field(v[0]), *text_field(v[1]), *text_field(v[2]),
                                       *bool_field(v[3]), *text_field(v[4]), *text_field(v[5]),
                                       *text_field(v[6]), *text_field(v[7]), *text_field(v[8]),
                                       *text_field(v[9]), *bool_field(v[10])};
}

// Every field is optional, so the optional text values pass through unchanged and a device record
// with none of them still reads as present.
Result<ControllerProfileDevice> read_device(const json& value) {
  static constexpr FieldSpec kFields[] = {{"id", FieldKind::Id, false},
                                          {"type", FieldKind::Label, false},
                                          {"trustedState", FieldKind::Label, false}};
  auto record = read_strict_fields(value, kFields);
  if (!record) return failure("controllerDevice: " + record.error());
  auto& v = *record;
  return ControllerProfileDevice{text_field(v[0]), text_field(v[1]), text_field(v[2])};
}

} // namespace

// Only id and email are required. A nested record that is present but invalid fails the whole
// profile, not just that member.
Result<ControllerProfile> read_controller_profile(std::string_view body) {
  static constexpr FieldSpec kFields[] = {{"id", FieldKind::Id, true},
                                          {"email", FieldKind::Label, true},
                                          {"name", FieldKind::Label, false},
                                          {"activeOrganization", FieldKind::Record, false},
                                          {"controllerDevice", FieldKind::Record, false}};
  auto record = read_strict_record(body, kFields);
  if (!record) return failure(record.error());
  auto& v = *record;
  ControllerProfile p{*text_field(v[0]), *text_field(v[1]), text_field(v[2]), {}, {}};
  // record_field yields null when the member is absent, and the organization is then left empty.
  if (const json* org = record_field(v[3])) {
    auto read = read_organization(*org);
    if (!read) return failure(read.error());
    p.activeOrganization = std::move(*read);
  }
  if (const json* device = record_field(v[4])) {
    auto read = read_device(*device);
    if (!read) return failure(read.error());
    p.controllerDevice = std::move(*read);
  }
  return p;
}

namespace {

// This one value goes both into the configuration and into the exchange's answer, so the two
// always agree.
constexpr std::string_view kControllerType = "desktop";

struct SignInArgs {
  std::string platform;
  std::string display_name;
};

// The exchange's answer recorded: both caches cleared, the token cached, the five keys written.
json record_exchange(AppState& state, const ControllerExchangeResponse& r, const SignInArgs& args) {
  // Both caches are emptied before anything is stored. A token from an earlier sign-in is never
  // served afterwards, even when this answer carries no token.
  clear_controller_token(state);
  clear_step_up_token(state);
  // An empty token leaves the cache empty. With no expiresIn the default lifetime applies: a token
  // received at time t expires at expiry_after(t, kControllerTokenLifetimeS).
  if (!r.accessToken.empty())
    controller_store_token(
        state, r.accessToken,
        expiry_after(cloud_now_ms(), r.expiresIn.value_or(kControllerTokenLifetimeS)));
  Status saved = update_config([&](Config& c) {
    c.cloudControllerEnabled = true;
    c.cloudControllerDeviceId = r.controllerDeviceId;
    c.cloudControllerType = std::string(kControllerType);
    c.cloudControllerDisplayName = args.display_name;
    c.cloudControllerPlatform = args.platform;
  });
  // A failed write is only reported: the sign-in still answers with the new device, whose key and
  // token are already kept.
  report_if_failed("cannot record the controller sign-in", saved);
  return json{{"authMode", "dpop"},
              {"controllerDeviceId", r.controllerDeviceId},
              {"controllerDisplayName", args.display_name},
              {"controllerPlatform", args.platform},
              {"controllerType", kControllerType}};
}

// Any failure is dropped without a trace: the sign-in is complete without the profile.
std::optional<ControllerProfile> fetch_profile(AppState& state, const CloudSettings& settings,
                                               TaskControl& task) {
  std::string url = settings.api_base_url + "/api/me";
  auto headers = controller_access_token(state, "GET", url, &task);
  if (!headers) return std::nullopt;
  auto response =
      http_send({.method = "GET", .url = url, .headers = std::move(*headers)}, settings, &task);
  // Any status outside 200–299 counts as no profile, just like a transport failure.
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto profile = read_controller_profile(utf8_lossy(response->body));
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

// The device's display name and platform are left as record_exchange wrote them. The profile's id,
// isPersonal and trustedState are never stored.
void record_profile(const ControllerProfile& p) {
  Status saved = update_config([&](Config& c) {
    c.cloudControllerEnabled = true;
    c.cloudControllerEmail = p.email;
    c.cloudControllerName = p.name;
    // Every organization key is cleared first, so a profile with no active organization removes
    // the one an earlier sign-in left behind.
    for (auto* field :
         {&c.cloudControllerOrgId, &c.cloudControllerOrgName, &c.cloudControllerOrgRole,
          &c.cloudControllerOrgType, &c.cloudControllerBillingModel,
          &c.cloudControllerOwnershipModel, &c.cloudControllerEffectivePlan,
          &c.cloudControllerEffectivePlanSource, &c.cloudControllerEnforcedPlan})
      field->reset();
    c.cloudControllerPlanModelAligned.reset();
    if (const auto& org = p.activeOrganization) {
      c.cloudControllerOrgId = org->organizationId;
      c.cloudControllerOrgName = org->organizationName;
      c.cloudControllerOrgRole = org->role;
      c.cloudControllerOrgType = org->organizationType;
      c.cloudControllerBillingModel = org->billingModel;
      c.cloudControllerOwnershipModel = org->ownershipModel;
      c.cloudControllerEffectivePlan = org->effectivePlan;
      c.cloudControllerEffectivePlanSource = org->effectivePlanSource;
      c.cloudControllerEnforcedPlan = org->enforcedPlan;
      c.cloudControllerPlanModelAligned = org->planModelAligned;
    }
    if (const auto& device = p.controllerDevice) {
      // Device id and type replace the values from the exchange only when the profile carries
      // them; an absent member keeps what is there.
      if (device->id) c.cloudControllerDeviceId = device->id;
      if (device->type) c.cloudControllerType = device->type;
    }
  });
  report_if_failed("cannot record the controller profile", saved);
}

// Each attempt makes a new key pair. The keyring receives the new private key before the request
// goes out, so an accepted code always finds its key stored.
Result<json> exchange_controller_code(AppState& state, const AppHandlePtr& app,
                                      const std::string& code, const SignInArgs& args,
                                      const CloudSettings& settings, TaskControl& task) {
  auto pair = crypto_generate_key_pair();
  if (!pair) return failure(pair.error());
  std::string url = settings.api_base_url + "/api/controllers/exchange";
  auto proof = crypto_dpop_proof(pair->secret_key, pair->public_jwk, "POST", url, std::nullopt);
  if (!proof) return failure(proof.error());
  // A locked keyring shows its own unlock dialog and the store waits for it: the window says
  // what it waits for, and an abort or the time limit ends the wait.
  if (app && !task.stop_requested()) emit_logged(*app, kControllerKeyringWait, nullptr);
  // From here on every way out but a recorded sign-in puts the earlier key back.
  auto swap = KeySwap::put_waiting(kControllerKeyEntry, crypto_encode_private_key(pair->secret_key),
                                   task, settings.keyring_wait);
  // A failed keyring write, including an abort or the wait running out, ends the attempt before
  // anything is sent.
  if (!swap) return failure(swap.error());

  // The members are inserted in ascending key order, and ordered_json keeps that order in the body
  // that is sent.
  ordered_json body;
  body["code"] = code;
  body["displayName"] = args.display_name;
  body["keyThumbprint"] = pair->key_thumbprint;
  body["platform"] = args.platform;
  body["proof"] = *proof;
  body["publicKey"] = ordered_json(to_json(pair->public_jwk));
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = dump_json(body)};
  auto response = http_send(request, settings, &task);
  if (!response) return failure("Controller code exchange failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return failure("Controller code exchange failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto parsed = read_controller_exchange_response(utf8_lossy(response->body));
  if (!parsed) return failure("Invalid controller exchange response: " + parsed.error());
  // keep() runs only after the answer parses. A rejected or malformed answer returns and lets the
  // swap put the earlier key back.
  swap->keep();
  return record_exchange(state, *parsed, args);
}

} // namespace

// The code exchange decides the result reported to the window. The profile is best effort and runs
// only after a successful exchange.
void controller_sign_in_flow(CallbackServer& server, const AppStatePtr& state,
                             const AppHandlePtr& app, TaskControl& task,
                             const std::string& platform, const std::string& display_name) {
  CloudSettings settings = cloud_settings();
  SignInArgs args{platform, display_name};
  run_sign_in_flow(server, app, task, settings.sign_in_wait,
                   {.complete = "controller-auth-complete",
                    .error = "controller-auth-error",
                    .timeout = "controller-auth-timeout",
                    .missing_code = kMissingControllerCode},
                   [&](const std::string& code) -> Result<json> {
                     auto done = exchange_controller_code(*state, app, code, args, settings, task);
                     if (done) {
                       if (auto profile = fetch_profile(*state, settings, task))
                         record_profile(*profile);
                     }
                     return done;
                   });
}

Result<ordered_json> controller_sign_in(const AppStatePtr& state, const AppHandlePtr& app,
                                        boost::asio::io_context& io, std::string platform,
                                        std::string display_name) {
  auto started = start_sign_in(
      state->controller_sign_in_task, io, controller_callback_flow(cloud_settings().web_origin),
      [state, app, platform, display_name](CallbackServer& server, TaskControl& task) {
        controller_sign_in_flow(server, state, app, task, platform, display_name);
      });
  // When the flow cannot start, the error is returned and no answer is built.
  if (!started) return failure(started.error());
  ordered_json answer;
  answer["displayName"] = std::move(display_name);
  // The nonce and port come from the started callback server, and the browser needs both to reach
  // it.
  answer["nonce"] = started->nonce;
  answer["platform"] = std::move(platform);
  answer["port"] = started->port;
  return answer;
}

} // namespace mirevolt
