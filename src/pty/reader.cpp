#include "pty/reader.hpp"

#include "base/free_memory.hpp"
#include "base/runtime.hpp"
#include "pty/service.hpp"
#include "pty/session.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>

namespace mirevolt {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Chunks read in one turn before the other terminals on the loop get theirs.
constexpr int kChunksPerTurn = 16;
// After the program's end, how long the output may take to end by itself before the reader
// takes what is there and ends the terminal (a descendant may hold it open for ever).
constexpr std::chrono::milliseconds kOutputGrace{200};
// Output read at most after that grace: what the terminal holds.
constexpr int kChunksAfterGrace = 64;
// Without process descriptors, how often an ended output looks for the program's end.
constexpr std::chrono::milliseconds kProgramPoll{50};

void report(const std::string& id, const char* step, const char* what) {
  std::fprintf(stderr, "Terminal %s: %s failed: %s\n", id.c_str(), step, what);
}

// Readers that end together give memory back once: a trim not yet started covers them all.
void give_memory_back() {
  static std::atomic<bool> queued{false};
  if (queued.exchange(true)) return;
  Status started = process_runtime().spawn_blocking([] {
    queued = false;
    release_free_memory();
  });
  if (!started) queued = false;
  report_if_failed("Giving memory back", started);
}

class TerminalReader : public std::enable_shared_from_this<TerminalReader> {
public:
  explicit TerminalReader(TerminalReaderParts parts)
      : p_(std::move(parts)), data_event_("pty-data-" + p_.id),
        window_(static_cast<bool>(p_.app->deliver_output)), room_timer_(p_.master->strand()),
        end_timer_(p_.master->strand()) {
    if (p_.pidfd >= 0) {
      program_.emplace(p_.master->strand(), p_.pidfd);
      program_open_ = true;
    }
  }

  void start() {
    std::weak_ptr<TerminalReader> weak = weak_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) self->wake();
    };
    p_.flow->set_resume(wake);
    p_.feed->set_room_waker(wake);
    asio::post(p_.master->strand(), [self = shared_from_this()] {
      self->p_.master->on_stop([self] { self->guarded("ending", [&] { self->stopped(); }); });
      self->watch_program();
      self->pump();
    });
  }

private:
  enum class Phase {
    Reading,        // reading as the viewers take output
    Grace,          // the program has ended; the output may still end by itself
    WaitingProgram, // the output has ended; the program has not
    WaitingKill,    // taken out of the list: the kill announces itself, then the exit follows
    Done,
  };

  // Any thread: something gave room.
  void wake() {
    if (wake_posted_.exchange(true)) return;
    asio::post(p_.master->strand(), [self = shared_from_this()] {
      self->wake_posted_ = false;
      self->pump();
    });
  }

  // Nothing may leave a handler of the loop: a failure ends the program as a kill would.
  template <class Fn> void guarded(const char* step, Fn&& fn) {
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      report(p_.id, step, e.what());
    } catch (...) {
      report(p_.id, step, "unknown exception");
    }
    if (phase_ == Phase::Done) return;
    if (failed_) {
      // Failed while ending too: the viewers get their end, the window its exit.
      p_.feed->end();
      exit_event();
      return;
    }
    failed_ = true;
    output_ended();
  }

  void pump() {
    guarded("reading output", [&] { read_while_room(); });
  }

  void read_while_room() {
    if (phase_ != Phase::Reading && phase_ != Phase::Grace) return;
    for (int i = 0; i < kChunksPerTurn; ++i) {
      // Paused, the program blocks on its full terminal instead of output piling up here.
      if (p_.flow->paused()) return;
      // A window that paces output is a viewer too: past its own wait it has room, so a slower
      // remote viewer does not hold it back for long.
      if (auto deadline = p_.feed->check_room(window_)) {
        room_timer_.expires_at(*deadline);
        room_timer_.async_wait(asio::bind_executor(
            p_.master->strand(), [self = shared_from_this()](const boost::system::error_code& ec) {
              if (!ec) self->pump();
            }));
        return;
      }
      size_t n = 0;
      switch (p_.master->read_now(buf_, sizeof buf_, n)) {
      case PtyMaster::ReadOutcome::Data:
        deliver(n);
        break;
      case PtyMaster::ReadOutcome::Empty:
        wait_readable();
        return;
      case PtyMaster::ReadOutcome::End:
        output_ended();
        return;
      }
    }
    asio::post(p_.master->strand(), [self = shared_from_this()] { self->pump(); });
  }

  void deliver(size_t n) {
    std::string_view bytes(buf_, n);
    p_.feed->append(bytes);
    p_.flow->handed(n);
    emit_terminal_output(*p_.app, data_event_, bytes, [flow = p_.flow, n] { flow->taken(n); });
  }

  void wait_readable() {
    if (read_armed_) return;
    read_armed_ = true;
    p_.master->when_readable([self = shared_from_this()](bool) {
      self->read_armed_ = false;
      self->pump(); // a stop is seen by the read itself
    });
  }

  void watch_program() {
    if (!program_) return;
    program_->async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(p_.master->strand(),
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (ec) return;
                              self->close_program();
                              self->guarded("ending", [&] { self->program_ended(); });
                            }));
  }

  void close_program() {
    if (!program_) return;
    boost::system::error_code ignored;
    program_->close(ignored);
    program_open_ = false;
  }

  // Output waits for a viewer: it is not the descendant that holds the terminal open.
  bool held_back() { return p_.flow->paused() || p_.feed->check_room(window_).has_value(); }

  void program_ended() {
    if (phase_ == Phase::WaitingProgram) {
      output_ended();
    } else if (phase_ == Phase::Reading) {
      // Most often the output ends at once too; a descendant may keep it open instead.
      phase_ = Phase::Grace;
      grace();
    }
  }

  void grace() {
    after(kOutputGrace, [this] {
      if (phase_ != Phase::Grace) return;
      if (held_back()) {
        grace();
        return;
      }
      for (int i = 0; i < kChunksAfterGrace; ++i) {
        size_t n = 0;
        if (p_.master->read_now(buf_, sizeof buf_, n) != PtyMaster::ReadOutcome::Data) break;
        deliver(n);
      }
      output_ended();
    });
  }

  // The kill's stop, after its "pty-destroyed".
  void stopped() {
    stop_seen_ = true;
    if (phase_ == Phase::Done) return;
    if (phase_ == Phase::WaitingKill)
      exit_event();
    else
      output_ended();
  }

  // The output has ended (or will be read no more).
  void output_ended() {
    room_timer_.cancel();
    end_timer_.cancel();
    std::shared_ptr<PtySession> own = listed_terminal(*p_.state, p_.id, p_.master);
    if (own) {
      if (failed_ && !ending_program_) {
        // A terminal nobody reads would stall its program; the terminal ends as usual after.
        ending_program_ = true;
        end_program_of(*p_.state, p_.id, p_.master);
      }
      if (reap_if_ended(own->child)) {
        // No zombie and no descriptors are kept for it, while the record stays listed.
        mark_terminal_ended(*p_.state, *own);
        exit_event();
        return;
      }
      // A program that closed its terminal but keeps running has not ended: wait for it, or
      // for a kill, which reaps it itself.
      phase_ = Phase::WaitingProgram;
      if (!program_open_)
        after(kProgramPoll, [this] {
          if (phase_ == Phase::WaitingProgram) output_ended();
        });
      return;
    }
    phase_ = Phase::WaitingKill;
    if (stop_seen_) {
      exit_event();
      return;
    }
    after(kKillWait, [this] {
      if (phase_ == Phase::WaitingKill) exit_event();
    });
  }

  template <class Fn> void after(std::chrono::milliseconds wait, Fn fn) {
    end_timer_.expires_after(wait);
    end_timer_.async_wait(asio::bind_executor(
        p_.master->strand(),
        [self = shared_from_this(), fn = std::move(fn)](const boost::system::error_code& ec) {
          if (!ec) self->guarded("ending", fn);
        }));
  }

  void exit_event() {
    phase_ = Phase::Done;
    room_timer_.cancel();
    end_timer_.cancel();
    close_program();
    p_.master->stop(); // a queued write fails from here on
    emit_logged(*p_.app, "pty-exit-" + p_.id, nullptr);
    // The record of a terminal already taken out of the list goes with this reader.
    give_memory_back();
  }

  TerminalReaderParts p_;
  const std::string data_event_;
  const bool window_;
  asio::steady_timer room_timer_;
  asio::steady_timer end_timer_;
  std::optional<asio::posix::stream_descriptor> program_; // the program's pidfd
  bool program_open_ = false;                             // until it reports the end
  std::atomic<bool> wake_posted_{false};
  Phase phase_ = Phase::Reading;
  bool read_armed_ = false;
  bool stop_seen_ = false;
  bool failed_ = false;
  bool ending_program_ = false;
  char buf_[kTerminalReadBytes];
};

} // namespace

void start_terminal_reader(TerminalReaderParts parts) {
  std::make_shared<TerminalReader>(std::move(parts))->start();
}

} // namespace mirevolt
