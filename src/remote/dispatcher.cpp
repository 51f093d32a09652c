#include "remote/dispatcher.hpp"

#include <boost/asio/post.hpp>

namespace mirevolt {

void remote_dispatch_blocking(boost::asio::thread_pool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done) {
  boost::asio::post(pool,
                    [state = std::move(state), app = std::move(app), command = std::move(command),
                     args = std::move(args), done = std::move(done)]() mutable {
                      Result<json> r = failure("Unknown command: " + command);
                      try {
                        if (state->remote_runner)
                          r = state->remote_runner(state, command, args, app);
                      } catch (const std::exception& e) {
                        r = failure("Command " + command + " failed: " + e.what());
                      }
                      app.reset();
                      done(std::move(r));
                    });
}

} // namespace mirevolt
