#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/records.hpp"
#include "utils/result.hpp"
#include "utils/site_access.hpp"
#include "utils/stamp_request.hpp"

namespace agente::http {

// The four back-end operations the handlers call, each run as a blocking job. The server takes
// this table as a parameter, so the HTTP tests run against doubles and main wires the real ones.
struct Backend {
    std::function<Result<std::vector<StoreCertificate>>()> list_store_certificates;
    std::function<Result<StoreSignature>(const std::string& serial, const std::string& challenge)>
        sign_challenge_with_store;
    std::function<Result<StoreSignature>(const std::string& serial,
                                         const std::string& digest_base64)>
        sign_bytes_with_store;
    // The document text is handed over, so the run can free it as soon as it is decoded.
    // `signature_format` is the request's `formato`, when it has one; `stamp` its `carimbo`;
    // `origin` its Origin header, when a page sent it.
    std::function<Result<std::string>(const std::string& serial, std::string pdf_base64,
                                      const std::optional<std::string>& signature_format,
                                      const std::optional<StampRequest>& stamp,
                                      const std::optional<std::string>& origin)>
        sign_pdf_with_token;
    // The same run for the raw route: the document is the file at `pdf`, which the run signs by
    // an incremental update where it is.
    std::function<Result<void>(const std::string& serial, const std::filesystem::path& pdf,
                               const std::optional<std::string>& signature_format,
                               const std::optional<std::string>& origin)>
        sign_pdf_file_with_token;

    // The user's decision on a page's request, asked before the operation it guards runs: nothing
    // when allowed, the refusal's text otherwise. May wait for the user (a dialog); run as a job.
    // Without it every request is served.
    std::function<Result<void>(const SiteAccess& access)> confirm_site_access;
    // The decision when it is already known (remembered, listed, consent off), without waiting:
    // called on the event loop, so a remembered site costs no job. Nothing: ask through
    // confirm_site_access.
    std::function<std::optional<Result<void>>(const SiteAccess& access)> known_site_decision;

    // Pure functions the certificates handler applies on the event loop to the listed records.
    std::function<CertificateInfo(const StoreCertificate&)> describe_store_certificate;
    std::function<bool(const CertificateInfo&)> is_listable_certificate;
};

}  // namespace agente::http
