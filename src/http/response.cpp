/*
 * Builds HTTP/1.x responses by hand. Response keeps headers as an ordered list of name/value pairs
 * that find and set search by exact name, and the two helpers add a content type. serialize_head
 * writes the status line and those headers, then content-length, date and any connection header.
 * serialize appends the in-memory body; with body_file_owner set, only the head's length refers to
 * the file.
 */
#include "http/response.hpp"

#include <array>
#include <charconv>
#include <ctime>

#include "utils/utc_time.hpp"

namespace agente::http {

const std::string* Response::find(std::string_view name) const {
    // Names compare exactly, case included, so set("Content-Type", ...) adds a second field beside
    // "content-type".
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

void Response::set(std::string_view name, std::string value) {
    for (auto& [n, v] : headers)
        if (n == name) {
            v = std::move(value);
            return;
        }
    headers.emplace_back(std::string(name), std::move(value));
}

Response text_response(unsigned status, std::string body) {
    Response r{status, {}, std::move(body)};
    r.headers.emplace_back("content-type", TEXT_TYPE);
    return r;
}

Response json_response(unsigned status, std::string body) {
    Response r{status, {}, std::move(body)};
    r.headers.emplace_back("content-type", JSON_TYPE);
    return r;
}

namespace {

std::string_view reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// The IMF-fixdate of the current second, formatted once per second per thread.
std::string_view http_date() {
    // The zero start makes the first call on each thread format; later calls within the same
    // second reuse the text.
    thread_local std::time_t cached_second = 0;
    thread_local std::array<char, 40> text{};
    thread_local std::size_t length = 0;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        const std::tm tm = utc_time(now);
        // strftime returns the written length without the terminator, or 0 when the text does not
        // fit, which leaves an empty date.
        length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {text.data(), length};
}

}  // namespace

std::string serialize_head(const Response& response, bool http10, bool keep_alive) {
    std::string out;
    // 128 bytes cover the status line and the fixed fields; each header adds its name and value
    // plus ": " and CRLF.
    std::size_t size = 128;
    for (const auto& [n, v] : response.headers) size += n.size() + v.size() + 4;
    out.reserve(size);
    out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char number[24];
    // to_chars writes no terminator; its end pointer bounds the digits appended.
    auto end = std::to_chars(number, number + sizeof number, response.status).ptr;
    out.append(number, end);
    out.push_back(' ');
    out += reason(response.status);
    out += "\r\n";
    for (const auto& [n, v] : response.headers) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "content-length: ";
    end = std::to_chars(number, number + sizeof number,
                        response.body_file_owner ? response.body_file_size : response.body.size())
              .ptr;
    out.append(number, end);
    out += "\r\ndate: ";
    out += http_date();
    out += "\r\n";
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it, so each names only the
    // behaviour that differs from its default.
    if (!keep_alive)
        out += "connection: close\r\n";
    else if (http10)
        out += "connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::string serialize(const Response& response, bool http10, bool keep_alive) {
    std::string out = serialize_head(response, http10, keep_alive);
    out += response.body;
    return out;
}

}  // namespace agente::http
