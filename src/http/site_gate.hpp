#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "http/handlers.hpp"
#include "http/job_answer.hpp"
#include "http/response.hpp"
#include "utils/site_access.hpp"

namespace agente::http {

// Asks the back end whether the page of `origin` may have what it asks, on the blocking-job pool
// (the user may be deciding in a dialog): nothing when the request goes on, else the 403 answer
// in the route's failure shape. Only for requests with an Origin: one without (a local program)
// is never asked about. `access` is the caller's, and must outlive the awaited call.
boost::asio::awaitable<std::optional<Response>> confirm_site(HandlerContext& context,
                                                             SiteAccess& access, FailureBody shape);

}  // namespace agente::http
