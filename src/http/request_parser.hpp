#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/settings.hpp"

namespace agente::http {

// One request as a session reads it: the head into fields, the body through buffers the reader
// hands over piece by piece.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The head bounded by the settings; the body by none here, its limits being our own, counted
// after decoding.
inline void bound_request_parser(RequestParser& parser, const ServerSettings& settings) {
    parser.header_limit(settings.header_limit);
    parser.body_limit(boost::none);
}

}  // namespace agente::http
