#include "cloud/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>

namespace mirevolt {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.mirevolt.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// A GCancellable that `cancel`'s abort trips; the abort may run on any thread, and even after
// the call has returned, so the callback holds its own reference.
class Cancellable {
public:
  explicit Cancellable(TaskControl* cancel) : cancel_(cancel) {
    if (!cancel_) return;
    std::shared_ptr<GCancellable> c(g_cancellable_new(), g_object_unref);
    id_ = cancel_->on_abort([c] { g_cancellable_cancel(c.get()); });
    c_ = std::move(c);
  }
  ~Cancellable() {
    if (cancel_) cancel_->remove_on_abort(id_);
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  GCancellable* get() const { return c_.get(); }

private:
  TaskControl* cancel_;
  size_t id_ = 0;
  std::shared_ptr<GCancellable> c_;
};

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class LibsecretStore : public SecretStore {
public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  void remove(std::string_view entry) override {
    std::string name(entry);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "entry",
                               name.c_str(), nullptr);
    if (error) g_error_free(error);
  }

protected:
  std::optional<std::string> lookup(std::string_view entry, TaskControl* cancel) override {
    std::string name(entry);
    GError* error = nullptr;
    Cancellable cancellable(cancel);
    gchar* value = secret_password_lookup_sync(schema(), cancellable.get(), &error, "service",
                                               service_.c_str(), "entry", name.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value); // wipes the copy libsecret handed out
    return out;
  }

  Status store(std::string_view entry, std::string_view value, TaskControl* cancel) override {
    GError* error = nullptr;
    Cancellable cancellable(cancel);
    // Reaching the service first tells "cannot open" from "cannot write".
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_NONE, cancellable.get(), &error);
    if (!service) return failure("Keyring init error: " + take_message(error));
    g_object_unref(service);
    std::string name(entry), text(value);
    std::string label = service_ + " " + name;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             text.c_str(), cancellable.get(), &error, "service",
                                             service_.c_str(), "entry", name.c_str(), nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) return failure("Keyring store error: " + take_message(error));
    return {};
  }

private:
  std::string service_;
};

} // namespace

std::shared_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_shared<LibsecretStore>(std::move(service));
}

} // namespace mirevolt
