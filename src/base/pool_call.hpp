#pragma once
// Awaiting work on a pool from a coroutine: the value comes back on the coroutine's executor,
// and a job the pool cannot take comes back as the pool's refusal, at once.
#include "base/blocking_pool.hpp"
#include "base/result.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace mirevolt {

// A capturing job goes in as a named local: GCC 12 frees a capturing lambda temporary of a
// co_await expression at the wrong address.
//   std::function<bool()> job = [x] { return slow(x); };
//   Result<bool> ok = co_await run_on_pool<bool>(pool, std::move(job), use_awaitable);
template <class T, class Token>
auto run_on_pool(BlockingPool& pool, std::function<T()> fn, Token&& token) {
  return boost::asio::async_initiate<Token, void(Result<T>)>(
      [&pool](auto handler, std::function<T()> work) {
        using Handler = decltype(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto finish = [shared, executor](Result<T> r) {
          boost::asio::post(executor, [shared, r = std::move(r)]() mutable {
            std::move (*shared)(std::move(r));
          });
        };
        Status taken = pool.submit([work = std::move(work), finish] {
          try {
            finish(work());
          } catch (const std::exception& e) {
            finish(failure(std::string("the job failed: ") + e.what()));
          }
        });
        if (!taken) finish(failure(taken.error()));
      },
      token, std::move(fn));
}

} // namespace mirevolt
