#pragma once

#include <span>
#include <string>
#include <vector>

#include "assinatura/listing/token_certificate_cache.hpp"
#include "utils/records.hpp"
#include "utils/result.hpp"

namespace agente {

// Every certificate the agent can reach, as records of the store listing (describing and
// filtering are the caller's, the same for both holders): the store's in store order, then the
// certificates of the tokens that the modules at `module_paths` see now, in path, slot and object
// order. Each certificate is listed once, by its DER bytes: one in both the store and a token
// comes from the store (on Windows, where a driver copies its token's certificates into MY).
// The tokens are read through `tokens` (modules loaded once and kept, slots read on every call,
// so a token plugged in or pulled out shows in the next listing). A module that is missing or
// fails adds nothing. Without a token certificate the result is the store listing's own, failure
// included.
Result<std::vector<StoreCertificate>> list_certificates(TokenCertificateCache& tokens,
                                                        std::span<const std::string> module_paths);

}  // namespace agente
