#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agente::http {

inline constexpr std::string_view JSON_TYPE = "application/json";
inline constexpr std::string_view TEXT_TYPE = "text/plain; charset=utf-8";

// A complete answer. Header names are kept in lower case, as the service writes them; the framing
// headers (content-length, date, connection) are added only when the answer is written.
struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A body written from a file instead (the raw PDF route's signed document): held until the
    // answer is written or dropped, which removes the file.
    std::shared_ptr<const void> body_file_owner;
    std::filesystem::path body_file;
    std::uint64_t body_file_size = 0;

    const std::string* find(std::string_view name) const;
    void set(std::string_view name, std::string value);
};

Response text_response(unsigned status, std::string body);
Response json_response(unsigned status, std::string body);

// Status line, headers, framing headers and body, ready for the socket. `http10` answers an
// HTTP/1.0 client in its own version.
std::string serialize(const Response& response, bool http10, bool keep_alive);
// The same without the body, which the caller writes after it from `response.body` (a large
// body is then never copied).
std::string serialize_head(const Response& response, bool http10, bool keep_alive);

// The interim answer to `Expect: 100-continue`.
inline constexpr std::string_view CONTINUE_100 = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace agente::http
