// libFuzzer target for what a page can send: the request head (parsed as the service parses it,
// then the cross-origin policy, the route table and the content-type check), the body decoders
// with a small limit (the first byte picks the content encoding: identity, gzip, deflate, br,
// zstd), and the SignRequest JSON reader.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_decoder.hpp"
#include "http/cors.hpp"
#include "http/request_body.hpp"
#include "http/router.hpp"
#include "http/sign_request.hpp"

namespace {

namespace bhttp = boost::beast::http;

std::optional<std::string_view> header(const bhttp::request<bhttp::string_body>& request,
                                       std::string_view name) {
    auto it = request.find(boost::beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

void fuzz_head(std::string_view data) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    if (!parser.is_header_done()) return;
    auto& request = parser.get();
    auto method = request.method_string();
    agente::http::cors::RequestView view{std::string_view(method.data(), method.size()),
                                         header(request, "origin"),
                                         header(request, "access-control-request-method"),
                                         header(request, "access-control-request-headers"),
                                         header(request, "access-control-request-private-network")};
    agente::http::Response response;
    if (agente::http::cors::is_preflight(view)) {
        response = agente::http::cors::preflight_response(view);
    } else {
        auto target = request.target();
        (void)agente::http::match_route(view.method,
                                        std::string_view(target.data(), target.size()));
        response = agente::http::Response{404, {}, {}};
        agente::http::cors::apply_actual_headers(response, view);
    }
    (void)agente::http::serialize(response, request.version() == 10, request.keep_alive());
    if (auto type = header(request, "content-type")) (void)agente::http::is_json_media_type(*type);
}

void read_json(std::string_view body) {
    auto request = agente::http::read_sign_request(std::string(body));
    if (!request && request.error().empty()) __builtin_trap();
}

void fuzz_body(std::string_view data) {
    if (data.empty()) return;
    static constexpr const char* ENCODINGS[] = {"", "gzip", "deflate", "br", "zstd"};
    auto decoder = agente::http::make_body_decoder(
        ENCODINGS[static_cast<unsigned char>(data[0]) % 5], 64 * 1024);
    data.remove_prefix(1);
    std::string out;
    // Fed in two pieces, as the network may split it.
    std::size_t cut = data.size() / 2;
    if (decoder->feed(data.substr(0, cut), out) == agente::http::BodyDecoder::Status::ok &&
        decoder->feed(data.substr(cut), out) == agente::http::BodyDecoder::Status::ok &&
        decoder->finish(out) == agente::http::BodyDecoder::Status::ok)
        read_json(out);
    if (out.size() > 64 * 1024) __builtin_trap();  // the limit must hold
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view data(reinterpret_cast<const char*>(bytes), size);
    fuzz_head(data);
    fuzz_body(data);
    read_json(data);
    return 0;
}
