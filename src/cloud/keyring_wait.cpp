#include "cloud/keyring_wait.hpp"

namespace mirevolt {

KeyringWait::KeyringWait(TaskControl* task, std::chrono::milliseconds limit)
    : task_(task), limit_(limit) {
  if (task_) abort_id_ = task_->on_abort([cancel = cancel_] { cancel->abort(); });
  timer_ = std::thread([this] {
    std::unique_lock g(m_);
    if (cv_.wait_for(g, limit_, [&] { return done_; })) return;
    timed_out_ = true;
    g.unlock();
    cancel_->abort();
  });
}

KeyringWait::~KeyringWait() {
  {
    std::lock_guard g(m_);
    done_ = true;
  }
  cv_.notify_all();
  timer_.join();
  if (task_) task_->remove_on_abort(abort_id_);
}

std::optional<std::string> KeyringWait::ended() const {
  if (timed_out_)
    return "The keyring did not answer within " + std::to_string((limit_.count() + 999) / 1000) +
           " s; unlock it and try again";
  if (cancel_->stop_requested()) return std::string("The wait for the keyring was aborted");
  return std::nullopt;
}

} // namespace mirevolt
