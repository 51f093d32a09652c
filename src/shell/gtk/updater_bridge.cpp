// The updater and relaunch behind the page's `updater` and `process` objects. Network and disk
// work run on the blocking pool; answers and progress events go through the page's queue.
#include "app/e2e.hpp"
#include "shell/gtk/context.hpp"
#include "shell/relaunch.hpp"
#include "shell/updater.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace mirevolt::shell {

namespace {

struct UpdaterSlot {
  std::mutex m;
  std::shared_ptr<Updater> updater;
  std::optional<UpdateOffer> offer; // the last check's, which an install may take
  uint64_t offer_id = 0;
};

UpdaterSlot& slot() {
  static auto* s = new UpdaterSlot();
  return *s;
}

// Built at first use, on the main thread; destroying the window aborts a download.
std::shared_ptr<Updater> updater() {
  auto& s = slot();
  std::lock_guard g(s.m);
  if (!s.updater) {
    auto& c = ctx();
    s.updater = std::make_shared<Updater>(resolve_updater_options(
        c.setup.config.updater, c.setup.config.version, launch_record().executable, is_e2e_mode()));
    if (c.window)
      g_signal_connect(c.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         if (auto u = slot().updater) u->abort();
                       }),
                       nullptr);
  }
  return s.updater;
}

// On the command lane; a job it cannot take is answered as failed.
void off_main_thread(std::function<void()> work,
                     const std::function<void(bool ok, json value)>& reply) {
  if (Status taken = ctx().setup.dispatcher->context().runtime->spawn_blocking(std::move(work));
      !taken)
    reply(false, "The updater could not start: " + taken.error());
}

} // namespace

void run_updater_command(std::string_view command, const json& args,
                         std::function<void(bool ok, json value)> reply) {
  auto u = updater();
  if (command == "updater.check") {
    auto headers = headers_from_options(args);
    if (!headers) return reply(false, headers.error());
    off_main_thread(
        [u, headers = std::move(*headers), reply] {
          auto result = u->check(headers);
          if (!result) return reply(false, result.error());
          auto& offer = *result;
          if (!offer) return reply(true, nullptr);
          json answer = json(to_json(*offer));
          auto& s = slot();
          std::lock_guard g(s.m);
          s.offer = *offer;
          answer["rid"] = ++s.offer_id;
          reply(true, std::move(answer));
        },
        reply);
    return;
  }
  if (command == "updater.download_and_install") {
    auto& s = slot();
    std::optional<UpdateOffer> offer;
    uint64_t id = 0;
    {
      std::lock_guard g(s.m);
      auto rid = args.is_object() ? args.find("rid") : args.end();
      if (rid != args.end() && rid->is_number_unsigned() && rid->get<uint64_t>() == s.offer_id)
        offer = s.offer, id = s.offer_id;
    }
    if (!offer) return reply(false, "This update is no longer offered; check again");
    off_main_thread(
        [u, offer = std::move(*offer), id, reply] {
          std::string channel = "updater-progress-" + std::to_string(id);
          auto done = u->download_and_install(offer, [&](const UpdateEvent& e) {
            post_to_page(event_message(channel, to_json(e)));
          });
          if (!done) return reply(false, done.error());
          reply(true, nullptr);
        },
        reply);
    return;
  }
  reply(false, std::string(command) + " not allowed");
}

void request_relaunch() {
  auto& c = ctx();
  // After the window's destruction has run the exit clean-up and the loop has ended.
  c.after_exit = [] {
    std::fflush(nullptr);
    release_instance();
    if (auto started = start_again(launch_record()); !started)
      std::fprintf(stderr, "mirevolt: restart failed: %s\n", started.error().c_str());
  };
  exit_orderly(0);
}

} // namespace mirevolt::shell
