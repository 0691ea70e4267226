#pragma once

#include <optional>
#include <string>
#include <utility>

#include "http/response.hpp"
#include "utils/result.hpp"

namespace agente::http {

// How a route writes a failure text: a bare JSON string (/certificates, /sign_challenge) or the
// object {"erro": text} (/sign_bytes, /sign_pdf).
enum class FailureBody { json_string, error_object };

// The job failure text.
inline constexpr std::string_view JOB_FAILURE =
    "Erro interno: Blocking thread pool is shut down unexpectedly";

// The answer to a job that did not succeed: `failure` is the operation's failure text, answered
// with `failure_status`, or none when the job itself failed (it threw, or its pool shut down),
// answered 500 with JOB_FAILURE.
Response failed_job_answer(const std::string* failure, unsigned failure_status, FailureBody body);

// The answer to a blocking job's outcome (none: the job failed): 200 with the body `success`
// writes from the value, or failed_job_answer.
template <class T, class Success>
Response job_answer(std::optional<Result<T>>& outcome, unsigned failure_status, FailureBody body,
                    Success&& success) {
    if (!outcome) return failed_job_answer(nullptr, failure_status, body);
    if (!*outcome) return failed_job_answer(&outcome->error(), failure_status, body);
    return json_response(200, std::forward<Success>(success)(std::move(**outcome)));
}

}  // namespace agente::http
