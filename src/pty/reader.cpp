#include "pty/reader.hpp"

#include "base/base64.hpp"
#include "pty/service.hpp"
#include "pty/session.hpp"

namespace mirevolt {
namespace {

// The record this reader feeds, while it is still in the map.
PtySession* find_own(std::map<std::string, std::shared_ptr<PtySession>>& sessions,
                     const std::string& id, const std::shared_ptr<PtyMaster>& master) {
  auto it = sessions.find(id);
  if (it == sessions.end() || it->second->pty != master) return nullptr;
  return it->second.get();
}

void read_until_end(const std::string& id, const std::shared_ptr<PtyMaster>& master,
                    const std::shared_ptr<OutputFlow>& flow, const AppHandle& app,
                    AppState& state) {
  const std::string data_event = "pty-data-" + id;
  char buf[kTerminalReadBytes];
  while (true) {
    // Paused, the program blocks on its full terminal instead of output piling up here.
    flow->wait_for_room();
    size_t n = master->read_some(buf, sizeof buf);
    if (n == 0) break;
    std::string chunk = base64_encode(std::string_view(buf, n));
    {
      auto sessions = state.pty_sessions.lock();
      if (PtySession* s = find_own(*sessions, id, master)) {
        s->output.append(std::string_view(buf, n));
        // Receivers subscribe only under this lock, so the count cannot grow meanwhile.
        if (s->stream.receiver_count() > 0) s->stream.send(RemoteTerminalEvent::output(chunk));
      }
    }
    flow->handed(n);
    emit_output(app, data_event, json(std::move(chunk)), [flow, n] { flow->taken(n); });
  }
  terminal_output_ended(app, state, id, master);
}

} // namespace

void pty_reader_thread(std::string id, std::shared_ptr<PtyMaster> master,
                       std::shared_ptr<OutputFlow> flow, AppHandlePtr app, AppStatePtr state) {
  try {
    read_until_end(id, master, flow, *app, *state);
  } catch (...) {
    // Nothing may leave a thread; a failed allocation ends this terminal's stream.
  }
}

} // namespace mirevolt
