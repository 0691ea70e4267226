/*
 * Turns the out-parameter readers of a sign request into a Result. Each one fills an empty
 * SignRequest, and when the body is refused, the reader's error text becomes the failure.
 */
#include "http/sign_request.hpp"

namespace agente::http {

Result<SignRequest> parse_sign_request(std::string_view body, RequestMembers members) {
    SignRequest request;
    std::string error;
    if (!read_sign_request(body, request, error, members)) return fail(std::move(error));
    return request;
}

Result<SignRequest> take_sign_request(std::string&& body, RequestMembers members) {
    SignRequest request;
    std::string error;
    if (!take_sign_request(std::move(body), request, error, members)) return fail(std::move(error));
    return request;
}

}  // namespace agente::http
