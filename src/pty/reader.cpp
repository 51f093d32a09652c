#include "pty/reader.hpp"

#include "base/free_memory.hpp"
#include "pty/service.hpp"
#include "pty/session.hpp"

#include <cstdio>
#include <exception>

namespace mirevolt {
namespace {

void read_until_end(const std::string& id, PtyMaster& master, TerminalFeed& feed, OutputFlow& flow,
                    const std::shared_ptr<OutputFlow>& shared_flow, const AppHandle& app) {
  const std::string data_event = "pty-data-" + id;
  char buf[kTerminalReadBytes];
  // A window that paces output is a viewer too: past its own wait it has room, so a slower
  // remote viewer does not hold it back for long.
  const bool window = static_cast<bool>(app.deliver_output);
  while (true) {
    // Paused, the program blocks on its full terminal instead of output piling up here.
    flow.wait_for_room();
    feed.wait_for_room(window);
    size_t n = master.read_some(buf, sizeof buf);
    if (n == 0) break;
    std::string_view bytes(buf, n);
    feed.append(bytes);
    flow.handed(n);
    emit_terminal_output(app, data_event, bytes, [shared_flow, n] { shared_flow->taken(n); });
  }
}

void report(const std::string& id, const char* step, const char* what) {
  std::fprintf(stderr, "Terminal %s: %s failed: %s\n", id.c_str(), step, what);
}

} // namespace

void read_terminal_output(std::string id, std::shared_ptr<PtyMaster> master,
                          std::shared_ptr<TerminalFeed> feed, std::shared_ptr<OutputFlow> flow,
                          AppHandlePtr app, AppStatePtr state) {
  // Nothing may leave a pool job. A terminal nobody reads would stall its program, so a failure
  // ends the program as a kill would; the terminal then ends as usual and stays listed.
  bool failed = true;
  try {
    read_until_end(id, *master, *feed, *flow, flow, *app);
    failed = false;
  } catch (const std::exception& e) {
    report(id, "reading output", e.what());
  } catch (...) {
    report(id, "reading output", "unknown exception");
  }
  try {
    if (failed) end_program_of(*state, id, master);
    terminal_output_ended(*app, *state, id, master);
  } catch (const std::exception& e) {
    report(id, "ending", e.what());
    feed->end();
  } catch (...) {
    report(id, "ending", "unknown exception");
    feed->end();
  }
  // A terminal already taken out of the list is freed with this job's references.
  feed.reset();
  flow.reset();
  master.reset();
  release_free_memory();
}

} // namespace mirevolt
