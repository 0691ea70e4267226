#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "http/backend.hpp"
#include "http/job_answer.hpp"
#include "http/job_pool.hpp"
#include "http/pdf_query.hpp"
#include "http/response.hpp"
#include "http/sign_request.hpp"
#include "http/temp_file.hpp"

namespace agente::http {

// What a handler needs from its worker: the back-end table and the worker's blocking-job pools:
// `pool` for the operations that may wait on the user (a PIN dialog, the token), `quick_pool` for
// the listing, short work that must not queue behind them. `owner` is the worker: each job holds
// it (and so its loop) until it has posted back. Weak here, as the waiting coroutine lives in that
// loop.
struct HandlerContext {
    std::shared_ptr<const Backend> backend;
    JobPool& pool;
    JobPool& quick_pool;
    std::weak_ptr<void> owner;
};

// Coroutines: their arguments are taken by reference (g++ 12 mishandles by-value class parameters
// and temporaries around co_await), and must outlive the awaited call.
boost::asio::awaitable<Response> certificates(HandlerContext& context);
boost::asio::awaitable<Response> sign_challenge(HandlerContext& context, SignRequest& request);
boost::asio::awaitable<Response> sign_bytes(HandlerContext& context, SignRequest& request);
boost::asio::awaitable<Response> sign_pdf(HandlerContext& context, SignRequest& request);
// The raw PDF route: signs the document received into `file`, which on success becomes the
// answer's body (application/pdf) and goes with it.
boost::asio::awaitable<Response> sign_pdf_file(HandlerContext& context, PdfQuery& query,
                                               std::shared_ptr<TempFile>& file);

}  // namespace agente::http
