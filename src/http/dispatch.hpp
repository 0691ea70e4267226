#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "http/job_pool.hpp"
#include "utils/trace.hpp"

namespace agente::http {

// Runs `operation` as a blocking job on `pool` and resumes the calling coroutine on its own event
// loop with the result, or with nothing when the job failed: an exception escaped it, or it could
// not run. The loop counts the job as outstanding work, so a graceful stop waits for it.
// Not a coroutine itself: the inputs go straight into the initiation, never through a coroutine
// frame's parameter copies.
template <class T, class Operation>
boost::asio::awaitable<std::optional<T>> dispatch(JobPool& pool, std::weak_ptr<void> owner,
                                                  Operation operation) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [&pool](auto handler, std::weak_ptr<void> weak_owner, Operation operation) {
            std::shared_ptr<void> owner = weak_owner.lock();
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            pool.submit([handler = std::move(handler), operation = std::move(operation),
                         work = std::move(work), owner = std::move(owner)](bool run) mutable {
                std::optional<T> outcome;
                if (run) {
                    try {
                        outcome.emplace(operation());
                    } catch (...) {
                        trace_caught_exception("tarefa bloqueante");
                        outcome.reset();
                    }
                }
                // The inputs are released here, on the job's thread, as the job ends.
                operation = Operation{};
                auto executor = work.get_executor();
                asio::post(executor,
                           [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                               std::move(handler)(std::move(outcome));
                           });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(owner), std::move(operation));
}

}  // namespace agente::http
