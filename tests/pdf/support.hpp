#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/pdf/signature_embedding.hpp"
#include "assinatura/pdf/signature_format.hpp"
#include "classic_pdf.hpp"
#include "command.hpp"
#include "qpdf_tool.hpp"
#include "software_signer.hpp"
#include "stderr_capture.hpp"
#include "temp_dir.hpp"

namespace agente::testing::pdf {

using agente::testing::CommandResult;
using agente::testing::read_file;
using agente::testing::run_command;
using agente::testing::StderrCapture;
using agente::testing::TempDir;

// Whether poppler's pdfsig and the openssl program can be run: on the host, not under Windows.
#ifdef _WIN32
inline constexpr bool HOST_VALIDATORS = false;
#else
inline constexpr bool HOST_VALIDATORS = true;
#endif
inline constexpr const char* NO_HOST_VALIDATORS =
    "pdfsig (poppler) is a host program: it does not run under Windows";

// Appends an incremental update that redefines or adds objects.
std::string incremental_update(const std::string& base, const std::map<int, std::string>& objects,
                               int size, const std::string& trailer = "/Root 1 0 R");

// The usual three objects: catalog 1 (with `catalog_extra` entries), pages 2, page 3 (with
// `page_extra`), then `more` as objects 4, 5, ...
std::string simple_pdf(const std::string& catalog_extra = "", const std::string& page_extra = "",
                       const std::vector<std::string>& more = {});

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

using TestSigner = SoftwareSigner;

// A signer that returns the given bytes whatever the digest, recording the digest.
agente::ContainerSigner fixed_signer(std::vector<std::uint8_t> container,
                                     std::shared_ptr<std::vector<std::uint8_t>> digest_seen = {});

// 5 March 2025, 14:07:09 UTC.
inline const std::chrono::system_clock::time_point SIGNING_TIME =
    std::chrono::system_clock::from_time_t(1741183629);

// The whole run on raw bytes: Base64, load, sign; the signed bytes or the failure text.
// Standard error is captured into `trace` when given.
agente::Result<std::string> try_sign(const std::string& pdf, const agente::ContainerSigner& signer,
                                     std::string* trace = nullptr,
                                     std::chrono::system_clock::time_point now = SIGNING_TIME,
                                     agente::SignatureKind kind = agente::SignatureKind::pkcs7);

// The output of qpdf run on `pdf` with these options ("--linearize", ...; one string is split at
// its blanks), in this process.
std::string through_qpdf(const std::string& pdf, const std::vector<std::string>& options);
std::string through_qpdf(const std::string& pdf, const std::string& options);

struct ByteRange {
    std::size_t a = 0, b = 0, c = 0;
};
// The ByteRange of the last signature dictionary in the file.
ByteRange last_byte_range(const std::string& pdf);

// The DER container in the last signature's Contents (the '0' padding cut off).
std::string last_container(const std::string& pdf);

// Runs the real validators on a signed PDF: pdfsig says its last signature is valid, qpdf --check
// finds no error, and openssl cms verifies Contents over exactly the ByteRange bytes, which are
// the whole file but the Contents string. Adds a GoogleTest failure for each that does not hold.
// Under Windows the container is verified by OpenSSL's library in process and pdfsig is not run.
// `qpdf_check` is false for inputs whose own damage qpdf --check reports (a loop in the page tree).
void expect_valid_signed_pdf(const std::string& pdf, const std::string& label,
                             bool qpdf_check = true);

}  // namespace agente::testing::pdf
