#include "cloud/secret_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

// Deletes never wait on the user; this only bounds a store that does not answer at all.
constexpr std::chrono::seconds kRemoveLimit{10};

// Every libsecret call starts, calls back and is cancelled on this one thread, around a main
// context of its own made its thread default. A cancelled synchronous call may never return while
// another thread (GTK's main loop) iterates the default context; here nobody waits on libsecret
// to return: each caller waits on its own call's outcome, its abort or its limit.
class SecretThread {
public:
  static SecretThread& get() {
    static SecretThread* thread = new SecretThread(); // lives as long as the process
    return *thread;
  }

  void run(std::function<void()> fn) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

private:
  SecretThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }
  GMainContext* context_;
};

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One call's outcome, shared by its caller and the secret thread; whichever lets go last frees it.
struct Call {
  Call() : cancellable(g_cancellable_new()) {}
  ~Call() {
    if (value) OPENSSL_cleanse(value->data(), value->size());
    g_object_unref(cancellable);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;           // the caller stopped waiting
  std::string error;                // empty when the call succeeded
  std::optional<std::string> value; // a lookup's value
  SecretStore::LateWrite stored_late;

  // The waiter checks its abort under `m`: taking it first means the notify cannot be missed.
  void wake() {
    { std::lock_guard g(m); }
    cv.notify_all();
  }

  // On the secret thread.
  void settle(std::string failure, std::optional<std::string> found = std::nullopt) {
    SecretStore::LateWrite late;
    {
      std::lock_guard g(m);
      done = true;
      error = std::move(failure);
      value = std::move(found);
      if (abandoned && error.empty()) late = std::move(stored_late);
    }
    cv.notify_all();
    // Its undo reads and writes the store again, so it must not run on this thread.
    if (late) std::thread(std::move(late)).detach();
  }
};
using CallPtr = std::shared_ptr<Call>;

// The secret thread's callbacks hold the call through this.
gpointer hold(const CallPtr& call) {
  return new CallPtr(call);
}
CallPtr release(gpointer data) {
  std::unique_ptr<CallPtr> held(static_cast<CallPtr*>(data));
  return std::move(*held);
}

// Waits for the call until `cancel` is aborted, or for `limit` without one. True when it ended;
// otherwise it is cancelled on its thread and left to end alone.
bool await(const CallPtr& call, TaskControl* cancel, std::chrono::milliseconds limit) {
  size_t abort_id = 0;
  if (cancel) abort_id = cancel->on_abort([call] { call->wake(); });
  bool ended;
  {
    std::unique_lock g(call->m);
    auto finished = [&] { return call->done || (cancel && cancel->stop_requested()); };
    if (cancel)
      call->cv.wait(g, finished);
    else
      call->cv.wait_for(g, limit, finished);
    ended = call->done;
    if (!ended) call->abandoned = true;
  }
  if (cancel) cancel->remove_on_abort(abort_id);
  if (!ended) SecretThread::get().run([call] { g_cancellable_cancel(call->cancellable); });
  return ended;
}

bool aborted(TaskControl* cancel) {
  return cancel && cancel->stop_requested();
}

// What a store writes; the text is wiped once libsecret has its own copy.
struct StoreJob {
  std::string service, entry, label, text;
  ~StoreJob() { OPENSSL_cleanse(text.data(), text.size()); }
};

void start_store(const CallPtr& call, const std::shared_ptr<StoreJob>& job) {
  struct Step {
    CallPtr call;
    std::shared_ptr<StoreJob> job;
  };
  // Reaching the service first tells "cannot open" from "cannot write".
  secret_service_get(
      SECRET_SERVICE_NONE, call->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        GError* error = nullptr;
        SecretService* service = secret_service_get_finish(result, &error);
        if (!service) return step->call->settle("Keyring init error: " + take_message(error));
        g_object_unref(service);
        const StoreJob& job = *step->job;
        secret_password_store(
            schema(), SECRET_COLLECTION_DEFAULT, job.label.c_str(), job.text.c_str(),
            step->call->cancellable,
            [](GObject*, GAsyncResult* stored, gpointer held) {
              CallPtr call = release(held);
              GError* failed = nullptr;
              if (secret_password_store_finish(stored, &failed)) return call->settle({});
              call->settle("Keyring store error: " + take_message(failed));
            },
            hold(step->call), "service", job.service.c_str(), "entry", job.entry.c_str(), nullptr);
      },
      new Step{call, job});
}

class LibsecretStore : public SecretStore {
public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  void remove(std::string_view entry) override {
    auto call = std::make_shared<Call>();
    SecretThread::get().run([call, service = service_, name = std::string(entry)] {
      secret_password_clear(
          schema(), call->cancellable,
          [](GObject*, GAsyncResult* result, gpointer held) {
            CallPtr call = release(held);
            GError* error = nullptr;
            secret_password_clear_finish(result, &error);
            call->settle(error ? take_message(error) : std::string());
          },
          hold(call), "service", service.c_str(), "entry", name.c_str(), nullptr);
    });
    (void)await(call, nullptr, kRemoveLimit);
  }

protected:
  std::optional<std::string> lookup(std::string_view entry, TaskControl* cancel) override {
    if (aborted(cancel)) return std::nullopt;
    auto call = std::make_shared<Call>();
    SecretThread::get().run([call, service = service_, name = std::string(entry)] {
      secret_password_lookup(
          schema(), call->cancellable,
          [](GObject*, GAsyncResult* result, gpointer held) {
            CallPtr call = release(held);
            GError* error = nullptr;
            gchar* value = secret_password_lookup_finish(result, &error);
            if (!value) return call->settle(error ? take_message(error) : "no such entry");
            std::string found(value);
            secret_password_free(value); // wipes the copy libsecret handed out
            call->settle({}, std::move(found));
          },
          hold(call), "service", service.c_str(), "entry", name.c_str(), nullptr);
    });
    if (!await(call, cancel, kUnattendedKeyringLimit)) return std::nullopt;
    std::lock_guard g(call->m);
    return call->value;
  }

  Status store(std::string_view entry, std::string_view value, TaskControl* cancel,
               LateWrite stored_late) override {
    if (aborted(cancel)) return failure("Keyring store error: cancelled");
    auto call = std::make_shared<Call>();
    call->stored_late = std::move(stored_late);
    auto job = std::make_shared<StoreJob>();
    job->service = service_;
    job->entry = std::string(entry);
    job->label = service_ + " " + job->entry;
    job->text = std::string(value);
    SecretThread::get().run([call, job] { start_store(call, job); });
    job.reset();
    if (!await(call, cancel, kUnattendedKeyringLimit))
      return failure("Keyring store error: cancelled");
    std::lock_guard g(call->m);
    if (!call->error.empty()) return failure(call->error);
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
