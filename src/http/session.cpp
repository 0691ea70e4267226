#include "http/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "http/body_decoder.hpp"
#include "http/handlers.hpp"
#include "http/host_names.hpp"
#include "http/json_writer.hpp"
#include "http/pdf_query.hpp"
#include "http/request_body.hpp"
#include "http/settings.hpp"
#include "http/site_gate.hpp"
#include "http/worker.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t BODY_CHUNK = 16 * 1024;
// Compressed input beyond this cannot be an honest body of at most BODY_LIMIT bytes (zstd
// skippable frames, for one, inflate to nothing).
constexpr std::size_t RAW_BODY_LIMIT = 2 * BODY_LIMIT;
// The raw PDF route reads and writes its document in pieces of this size, and hands the decoded
// body to its file once this much has gathered.
constexpr std::size_t RAW_BODY_CHUNK = 256 * 1024;
constexpr std::size_t DECODED_PIECE = 256 * 1024;

std::optional<std::string_view> header(const bhttp::request<bhttp::buffer_body>& request,
                                       std::string_view name) {
    auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    auto value = it->value();
    return std::string_view(value.data(), value.size());
}

// The answer to a request head that did not parse: 408 when it came too late, 431 when too large,
// 400 when malformed; none (0) when the client closed or stopped mid-head.
unsigned head_failure_status(const boost::system::error_code& ec, bool timed_out) {
    if (timed_out) return 408;
    if (ec == bhttp::error::header_limit) return 431;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
        return 400;
    return 0;
}

// When a body that began at `started` must have arrived whole: the base time plus the time per
// 64 KiB of `size` (the declared length, or what a chunked body has brought so far, so an honest
// slow upload earns its time as it goes), within the cap.
std::chrono::steady_clock::time_point body_deadline(std::chrono::steady_clock::time_point started,
                                                    std::uint64_t size,
                                                    const ServerSettings& settings) {
    const auto blocks = static_cast<std::chrono::milliseconds::rep>(size / (64 * 1024));
    return started + std::min(settings.body_time_base + settings.body_time_per_64_kib * blocks,
                              settings.body_time_cap);
}

// The members a route's body holds, or none for a route without a body.
std::optional<RequestMembers> body_members(Route route) {
    switch (route) {
        case Route::certificates:
            return std::nullopt;
        case Route::sign_challenge:
        case Route::sign_bytes:
            return RequestMembers::basic;
        case Route::sign_pdf:
            return RequestMembers::with_signature_format;
    }
    return std::nullopt;
}

// The raw PDF route's body: the base time plus the time per MiB of `size` (declared, or brought
// so far), as for the JSON body.
std::chrono::steady_clock::time_point raw_body_deadline(
    std::chrono::steady_clock::time_point started, std::uint64_t size,
    const ServerSettings& settings) {
    const auto mib = static_cast<std::chrono::milliseconds::rep>((size + (1 << 20) - 1) >> 20);
    return started + settings.body_time_base + settings.raw_body_time_per_mib * mib;
}

// The raw PDF route answers its failures as the JSON form's route does, in its error object,
// with the same texts; an empty answer (a late body) stays empty.
Response raw_failure(Response response) {
    if (response.body.empty()) return response;
    return json_response(response.status, json::error_object(response.body));
}

Response pdf_too_large(std::uint64_t limit) {
    return json_response(
        413, json::error_object("PDF excede o limite de " + std::to_string(limit) + " bytes"));
}

bool is_raw_pdf(const bhttp::request<bhttp::buffer_body>& request) {
    auto content_type = header(request, "content-type");
    return content_type && is_pdf_media_type(*content_type);
}

// Answers to requests that cannot be served at all; the connection closes after them.
Response protocol_error(unsigned status) {
    return Response{status, {}, {}};
}

}  // namespace

Session::Session(Worker& worker, asio::ip::tcp::socket socket)
    : worker_(worker), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    worker_.attach(this);
}

Session::~Session() {
    worker_.detach(this);
}

void Session::start() {
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), watchdog(), [self](std::exception_ptr error) {
        trace_exception("vigia de tempo da conexão", error);
    });
    asio::co_spawn(socket_.get_executor(), run(),
                   [self](std::exception_ptr error) { trace_exception("conexão HTTP", error); });
}

void Session::close_if_idle() {
    if (idle_) close_now();
}

void Session::close_now() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
}

void Session::set_deadline(Clock::time_point deadline) {
    bool earlier = deadline < deadline_;
    deadline_ = deadline;
    timed_out_ = false;
    if (earlier) timer_.cancel();  // the watchdog re-arms for the nearer deadline
}

// One timer per connection: when the current deadline passes, the pending operation is cancelled
// (the socket stays open, so a 408 can still be written).
asio::awaitable<void> Session::watchdog() {
    while (!closed_) {
        timer_.expires_at(deadline_);
        co_await timer_.async_wait(use_tuple);
        if (closed_) break;
        if (deadline_ <= Clock::now()) {
            timed_out_ = true;
            deadline_ = Clock::time_point::max();
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
    }
}

asio::awaitable<void> Session::run() {
    try {
        bool first = true;
        while (!closed_ && co_await serve_one(first)) first = false;
    } catch (...) {
        // Nothing a client sends may take the loop down: the connection alone ends.
        trace_caught_exception("conexão HTTP");
    }
    close_now();
}

asio::awaitable<bool> Session::serve_one(bool first) {
    if (!co_await wait_for_request(first)) co_return false;
    Parser parser;
    bound_request_parser(parser, worker_.settings());
    if (!co_await read_head(parser)) co_return false;
    Response response = co_await answer(parser);
    if (closed_) co_return false;
    co_return co_await write_answer(parser, response);
}

// Waits for the first bytes of the next request, unless some are buffered already.
asio::awaitable<bool> Session::wait_for_request(bool first) {
    if (buffer_.size() != 0) co_return true;
    const ServerSettings& settings = worker_.settings();
    // Waiting for the next request: the keep-alive time, or the head time on a new connection.
    if (!first && worker_.stopping()) co_return false;
    idle_ = true;
    set_deadline(Clock::now() + (first ? settings.head_timeout : settings.keep_alive));
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), use_tuple);
    idle_ = false;
    if (ec) {
        if (timed_out_ && first && !closed_) co_await refuse(408);
        co_return false;
    }
    buffer_.commit(n);
    if (!first) set_deadline(Clock::now() + settings.head_timeout);
    co_return true;
}

// Reads the request head and refuses what cannot be served at all: a head that fails to parse
// or comes too late, another HTTP version, a Host that is not the agent's, a transfer coding the
// service does not take.
asio::awaitable<bool> Session::read_head(Parser& parser) {
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, use_tuple);
    (void)n;
    if (ec) {
        if (closed_) co_return false;
        if (unsigned status = head_failure_status(ec, timed_out_); status != 0)
            co_await refuse(status);
        co_return false;
    }

    auto& request = parser.get();
    unsigned version = request.version();
    if (version != 10 && version != 11) {
        co_await refuse(505);
        co_return false;
    }

    // Before anything else runs for it: a request to another host name (a page that rebound
    // its own name to this address) is refused without a word.
    const auto host = header(request, "host");
    if (unsigned status = host_refusal(host, request.count(bhttp::field::host), version == 10);
        status != 0) {
        if (status == 403) trace("Host não permitido: " + input_excerpt(*host));
        co_await refuse(status);
        co_return false;
    }

    if (request.count(bhttp::field::transfer_encoding) != 0) {
        std::string codings;
        auto [begin, end] = request.equal_range(bhttp::field::transfer_encoding);
        for (auto it = begin; it != end; ++it)
            codings.append(it->value().data(), it->value().size()).push_back(',');
        if (unsigned status = transfer_coding_refusal(codings, version == 10); status != 0) {
            co_await refuse(status);
            co_return false;
        }
    }
    co_return true;
}

// The cross-origin policy, then the route.
asio::awaitable<Response> Session::answer(Parser& parser) {
    auto& request = parser.get();
    auto method = request.method_string();
    cors::RequestView view{
        std::string_view(method.data(), method.size()),
        header(request, "origin"),
        header(request, "access-control-request-method"),
        header(request, "access-control-request-headers"),
        header(request, "access-control-request-private-network"),
    };

    if (!worker_.allows_origin(view.origin)) {
        // A page the user has not allowed learns nothing, and no back end runs for it.
        trace("Origem não permitida: " + input_excerpt(*view.origin));
        co_return Response{403, {}, {}};
    }
    if (cors::is_preflight(view)) co_return cors::preflight_response(view);
    auto target = request.target();
    auto matched = match_route(view.method, std::string_view(target.data(), target.size()));
    Response response;
    if (matched)
        response = co_await route(parser, *matched, view);
    else
        response = Response{404, {}, {}};
    cors::apply_actual_headers(response, view);
    co_return response;
}

// Writes the answer; false when the connection closes after it.
asio::awaitable<bool> Session::write_answer(Parser& parser, Response& response) {
    auto& request = parser.get();
    const bool http10 = request.version() == 10;
    // A body left unread would be taken for the next request: such a connection closes instead.
    bool keep_alive = request.keep_alive() && parser.is_done() && !worker_.stopping();
    std::string head = serialize_head(response, http10, keep_alive);
    if (!co_await write(head, response.body)) co_return false;
    if (response.body_file_owner &&
        !co_await write_file(response.body_file, response.body_file_size))
        co_return false;
    response = Response{};  // the body may be large: not held while the connection waits
    if (!keep_alive) {
        co_await close_gracefully();
        co_return false;
    }
    co_return true;
}

asio::awaitable<Response> Session::route(Parser& parser, Route route,
                                         const cors::RequestView& view) {
    HandlerContext context{worker_.backend(), worker_.pool(), worker_.quick_pool(),
                           worker_.weak_from_this()};
    if (route == Route::sign_pdf && is_raw_pdf(parser.get()))
        co_return co_await sign_raw_pdf(parser, view, context);
    SignRequest request;
    if (auto members = body_members(route)) {
        auto received = co_await receive_sign_request(parser, *members);
        if (auto* refused = std::get_if<Response>(&received)) co_return std::move(*refused);
        request = std::get<SignRequest>(std::move(received));
        if (view.origin) request.origin = std::string(*view.origin);
    }
    clear_deadline();  // no time limit while the job runs
    // A page's request waits for the user's decision on its origin before anything runs for it.
    if (view.origin) {
        SiteAccess access;
        access.origin = std::string(*view.origin);
        FailureBody shape = FailureBody::json_string;
        if (route != Route::certificates) {
            access.purpose = SiteAccess::Purpose::sign;
            access.serial = request.serial;
            if (route != Route::sign_challenge) shape = FailureBody::error_object;
        }
        if (auto refused = co_await confirm_site(context, access, shape))
            co_return std::move(*refused);
    }
    // Every route named, none by default: a new one must say what runs for it.
    switch (route) {
        case Route::certificates:
            co_return co_await certificates(context);
        case Route::sign_challenge:
            co_return co_await sign_challenge(context, request);
        case Route::sign_bytes:
            co_return co_await sign_bytes(context, request);
        case Route::sign_pdf:
            co_return co_await sign_pdf(context, request);
    }
    co_return Response{404, {}, {}};  // not a route: nothing runs
}

asio::awaitable<std::variant<SignRequest, Response>> Session::receive_sign_request(
    Parser& parser, RequestMembers members) {
    auto& request = parser.get();
    auto content_type = header(request, "content-type");
    if (!content_type || !is_json_media_type(*content_type)) co_return content_type_error();
    auto declared = parser.content_length();
    if (declared && *declared > BODY_LIMIT) co_return declared_length_too_large(*declared);
    const std::string_view encoding = header(request, "content-encoding").value_or("");
    auto decoder = make_body_decoder(encoding, BODY_LIMIT);
    if (!decoder) co_return unsupported_content_encoding(encoding);

    if (!parser.is_done() && request.version() == 11) {
        auto expect = header(request, "expect");
        if (expect && equal_ignoring_ascii_case(*expect, "100-continue")) {
            std::string interim(CONTINUE_100);
            if (!co_await write(interim)) co_return payload_read_error("conexão encerrada", false);
        }
    }

    std::string body;
    if (declared) body.reserve(static_cast<std::size_t>(*declared));
    auto chunk = std::make_unique<std::array<char, BODY_CHUNK>>();
    std::size_t raw = 0;
    const ServerSettings& settings = worker_.settings();
    const Clock::time_point started = Clock::now();
    while (!parser.is_done()) {
        request.body().data = chunk->data();
        request.body().size = chunk->size();
        request.body().more = true;
        const Clock::time_point due = body_deadline(started, declared.value_or(raw), settings);
        set_deadline(std::min(Clock::now() + settings.head_timeout, due));
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, use_tuple);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = chunk->size() - request.body().size;
        raw += got;
        if (got != 0) {
            if (raw > RAW_BODY_LIMIT) co_return payload_limit_exceeded();
            switch (decoder->feed(std::string_view(chunk->data(), got), body)) {
                case BodyDecoder::Status::overflow:
                    co_return payload_limit_exceeded();
                case BodyDecoder::Status::error:
                    co_return payload_read_error(decoder->reason(), false);
                case BodyDecoder::Status::ok:
                    break;
            }
        }
        if (ec) {
            if (timed_out_ && Clock::now() >= due) co_return body_too_slow();
            if (timed_out_) co_return payload_read_error("tempo de leitura esgotado", false);
            co_return payload_read_error(ec.message(), false);
        }
    }
    if (decoder->finish(body) == BodyDecoder::Status::error)
        co_return payload_read_error(decoder->reason(), false);

    auto parsed = read_sign_request(std::move(body), members);
    if (!parsed) co_return deserialize_error(parsed.error());
    co_return std::move(*parsed);
}

asio::awaitable<Response> Session::sign_raw_pdf(Parser& parser, const cors::RequestView& view,
                                                HandlerContext& context) {
    auto target = parser.get().target();
    auto query = read_pdf_query(std::string_view(target.data(), target.size()));
    if (!query) co_return json_response(400, json::error_object(query.error()));
    if (view.origin) query->origin = std::string(*view.origin);
    const std::uint64_t limit = worker_.settings().max_pdf_bytes;
    if (auto declared = parser.content_length(); declared && *declared > limit)
        co_return pdf_too_large(limit);
    // The page's consent comes first: the serial is in the query, and a refused page then sends
    // no document to a file.
    clear_deadline();
    if (view.origin) {
        SiteAccess access;
        access.origin = std::string(*view.origin);
        access.purpose = SiteAccess::Purpose::sign;
        access.serial = query->serial;
        if (auto refused = co_await confirm_site(context, access, FailureBody::error_object))
            co_return std::move(*refused);
    }
    auto received = co_await receive_pdf(parser);
    if (auto* refused = std::get_if<Response>(&received)) co_return std::move(*refused);
    auto file = std::get<std::shared_ptr<TempFile>>(std::move(received));
    clear_deadline();  // no time limit while the job runs
    co_return co_await sign_pdf_file(context, *query, file);
}

asio::awaitable<std::variant<std::shared_ptr<TempFile>, Response>> Session::receive_pdf(
    Parser& parser) {
    auto& request = parser.get();
    const ServerSettings& settings = worker_.settings();
    const std::string_view encoding = header(request, "content-encoding").value_or("");
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(
        settings.max_pdf_bytes, std::numeric_limits<std::size_t>::max() / 4));
    auto decoder = make_body_decoder(encoding, limit);
    if (!decoder) co_return raw_failure(unsupported_content_encoding(encoding));
    std::shared_ptr<TempFile> file;
    if (!settings.temp_folder.empty()) file = TempFile::create(settings.temp_folder);
    if (!file) {
        trace("Não foi possível criar o arquivo temporário em " + settings.temp_folder.string());
        co_return failed_job_answer(nullptr, 500, FailureBody::error_object);
    }
    std::FILE* writer = file->writer();
    decoder->stream_to(DECODED_PIECE, [writer](std::string_view data) {
        return std::fwrite(data.data(), 1, data.size(), writer) == data.size();
    });

    if (!parser.is_done() && request.version() == 11) {
        auto expect = header(request, "expect");
        if (expect && equal_ignoring_ascii_case(*expect, "100-continue")) {
            std::string interim(CONTINUE_100);
            if (!co_await write(interim))
                co_return raw_failure(payload_read_error("conexão encerrada", false));
        }
    }

    std::string decoded;
    auto chunk = std::make_unique<std::array<char, RAW_BODY_CHUNK>>();
    std::uint64_t raw = 0;
    const auto declared = parser.content_length();
    const Clock::time_point started = Clock::now();
    while (!parser.is_done()) {
        request.body().data = chunk->data();
        request.body().size = chunk->size();
        request.body().more = true;
        const Clock::time_point due = raw_body_deadline(started, declared.value_or(raw), settings);
        set_deadline(std::min(Clock::now() + settings.head_timeout, due));
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser, use_tuple);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        std::size_t got = chunk->size() - request.body().size;
        raw += got;
        if (got != 0) {
            // Compressed input beyond twice the limit cannot be an honest document's.
            if (raw > 2 * settings.max_pdf_bytes) co_return pdf_too_large(settings.max_pdf_bytes);
            switch (decoder->feed(std::string_view(chunk->data(), got), decoded)) {
                case BodyDecoder::Status::overflow:
                    co_return pdf_too_large(settings.max_pdf_bytes);
                case BodyDecoder::Status::error:
                    co_return raw_failure(payload_read_error(decoder->reason(), false));
                case BodyDecoder::Status::ok:
                    break;
            }
        }
        if (ec) {
            if (timed_out_ && Clock::now() >= due) co_return body_too_slow();
            if (timed_out_)
                co_return raw_failure(payload_read_error("tempo de leitura esgotado", false));
            co_return raw_failure(payload_read_error(ec.message(), false));
        }
    }
    if (decoder->finish(decoded) == BodyDecoder::Status::error)
        co_return raw_failure(payload_read_error(decoder->reason(), false));
    if (std::fwrite(decoded.data(), 1, decoded.size(), writer) != decoded.size() ||
        !file->close_writer()) {
        trace("Falha ao gravar o arquivo temporário " + file->path().string());
        co_return failed_job_answer(nullptr, 500, FailureBody::error_object);
    }
    co_return file;
}

asio::awaitable<bool> Session::write_file(const std::filesystem::path& path, std::uint64_t size) {
    FileHandle file = open_file(path, "rb");
    if (!file) co_return false;
    auto piece = std::make_unique<std::array<char, RAW_BODY_CHUNK>>();
    for (std::uint64_t sent = 0; sent < size;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), size - sent));
        if (std::fread(piece->data(), 1, want, file.get()) != want || closed_) co_return false;
        set_deadline(Clock::now() + worker_.settings().write_timeout);
        auto [ec, n] =
            co_await asio::async_write(socket_, asio::buffer(piece->data(), want), use_tuple);
        (void)n;
        if (ec || closed_) co_return false;
        sent += want;
    }
    co_return true;
}

asio::awaitable<void> Session::refuse(unsigned status) {
    std::string bytes = serialize(protocol_error(status), false, false);
    if (co_await write(bytes)) co_await close_gracefully();
}

asio::awaitable<bool> Session::write(const std::string& bytes) {
    const std::string no_body;
    co_return co_await write(bytes, no_body);
}

asio::awaitable<bool> Session::write(const std::string& head, const std::string& body) {
    if (closed_) co_return false;
    set_deadline(Clock::now() + worker_.settings().write_timeout);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    (void)n;
    co_return !ec && !closed_;
}

// Half-closes and gives the client the disconnect time to close its side, reading and dropping
// what it still sends, so the answer is not lost to a reset.
asio::awaitable<void> Session::close_gracefully() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    set_deadline(Clock::now() + worker_.settings().disconnect_timeout);
    std::array<char, 4096> scratch;
    while (!closed_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
        (void)n;
        if (ec) break;
    }
    close_now();
}

}  // namespace agente::http
