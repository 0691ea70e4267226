/*
 * Decides whether a page's request may go on, before its route runs. With no consent hook in the
 * back end, it always goes on. A decision the back end already knows is used at once. Otherwise
 * the question runs as a job on the blocking pool, and anything but success becomes a 403 in the
 * route's failure shape.
 */
#include "http/site_gate.hpp"

#include "http/dispatch.hpp"

namespace agente::http {

boost::asio::awaitable<std::optional<Response>> confirm_site(HandlerContext& context,
                                                             SiteAccess& access,
                                                             FailureBody shape) {
    if (!context.backend->confirm_site_access) co_return std::nullopt;
    if (context.backend->known_site_decision) {
        if (auto known = context.backend->known_site_decision(access)) {
            if (*known) co_return std::nullopt;
            co_return failed_job_answer(&known->error(), 403, shape);
        }
    }
    // The job holds its own back end pointer and a copy of the access, so it does not depend on
    // the coroutine's frame while it runs on a pool thread.
    struct ConsentJob {
        std::shared_ptr<const Backend> backend;
        SiteAccess access;
        Result<void> operator()() const { return backend->confirm_site_access(access); }
    };
    ConsentJob job{context.backend, access};
    auto outcome = co_await dispatch<Result<void>>(context.pool, context.owner, std::move(job));
    if (outcome && *outcome) co_return std::nullopt;
    // Without an outcome from the dispatch, no error text is passed, and the answer is still 403.
    co_return failed_job_answer(outcome ? &outcome->error() : nullptr, 403, shape);
}

}  // namespace agente::http
