/*
 * Runs a real HTTP server on a loopback port chosen by the system, in a background thread, and
 * builds a backend that records the calls it receives. The constructor binds first and throws the
 * bind error as `std::runtime_error`, then reads the port, takes the control handle and only then
 * starts `run` on the thread. The destructor stops the server through that handle before joining.
 * `recording_backend` captures `Calls` by reference, so the `Calls` must outlive the server.
 */
#include "test_server.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <stdexcept>

namespace agente::testing {

http::ServerSettings TestServer::default_settings() {
    http::ServerSettings settings;
    // Two workers, so a request can be served while another is still in progress.
    settings.workers = 2;
    return settings;
}

TestServer::TestServer(http::Backend backend, http::ServerSettings settings)
    : server_(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), settings,
              std::move(backend)) {
    if (auto bound = server_.bind(); !bound) throw std::runtime_error(bound.error());
    // Port 0 asks the system for a free port, so the real port can only be read after `bind`.
    port_ = server_.local_endpoint().port();
    // The handle is taken before the thread starts, so the destructor can stop a server that is
    // running.
    control_ = server_.control();
    thread_ = std::thread([this] { server_.run(); });
}

TestServer::~TestServer() {
    control_.stop(false);
    join();
}

void TestServer::join() {
    // The `joinable` check lets the destructor join again after an explicit `join`.
    if (thread_.joinable()) thread_.join();
}

// Each result embeds its inputs, e.g. serial "s" gives "sig:s", so tests can check what reached
// the back end.
http::Backend recording_backend(Calls& calls) {
    http::Backend b;
    b.list_store_certificates = [&calls]() -> Result<std::vector<StoreCertificate>> {
        ++calls.jobs;
        return std::vector<StoreCertificate>{};
    };
    auto sign = [&calls](const std::string& s, const std::string& f) -> Result<StoreSignature> {
        calls.record(s, f);
        return StoreSignature{"sig:" + s, "cert:" + f};
    };
    b.sign_challenge_with_store = sign;
    b.sign_bytes_with_store = sign;
    b.sign_pdf_with_token = [&calls](const std::string& s, const std::string& f,
                                     const std::optional<std::string>& format,
                                     const std::optional<StampRequest>& stamp,
                                     const std::optional<std::string>&) -> Result<std::string> {
        calls.record(s, f, format);
        // The stamp is stored under `calls.mutex` because worker threads write it while the test
        // may read it.
        std::lock_guard lock(calls.mutex);
        calls.stamp = stamp;
        return "pdf:" + s + ":" + f;
    };
    b.describe_store_certificate = [](const StoreCertificate& c) {
        return CertificateInfo{c.common_name, "doc", c.validade, c.base64, c.serial};
    };
    // Every certificate is listable, so the listing returns whatever the store gives.
    b.is_listable_certificate = [](const CertificateInfo&) { return true; };
    return b;
}

}  // namespace agente::testing
