/*
 * Builds the JSON answer to a failed job. A failure text from the operation goes out with the
 * route's status; with no text it is JOB_FAILURE with 500, shaped as FailureBody asks.
 */
#include "http/job_answer.hpp"

#include "http/json_writer.hpp"

namespace agente::http {

Response failed_job_answer(const std::string* failure, unsigned failure_status, FailureBody body) {
    const std::string_view text = failure ? std::string_view(*failure) : JOB_FAILURE;
    const unsigned status = failure ? failure_status : 500;
    return json_response(status, body == FailureBody::error_object ? json::error_object(text)
                                                                   : json::string_value(text));
}

}  // namespace agente::http
