#pragma once

// The current user's "MY" certificate store: listing, challenge signing and data signing.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_text.hpp"
#include "utils/records.hpp"
#include "utils/result.hpp"

namespace agente {

// Every certificate of the store, in store order, read with OpenSSL. An empty store fails with
// NO_STORE_CERTIFICATE_TEXT.
Result<std::vector<StoreCertificate>> list_store_certificates();
inline constexpr std::string_view NO_STORE_CERTIFICATE_TEXT =
    "Nenhum certificado encontrado no Windows Certificate Store";

// The record of a certificate given as DER, read as the store listing reads its own: a token's
// certificate is listed by the same rules.
StoreCertificate certificate_record(std::span<const unsigned char> der);

// One certificate of the store and whether the store offers its private key.
struct StoreEntry {
    StoreCertificate certificate;
    bool has_key = false;
};

// Every certificate of the store, in store order, with its key's presence; an empty or missing
// store is an empty list.
Result<std::vector<StoreEntry>> list_store_entries();

// Signs the SHA-256 of the challenge's bytes with the key of the certificate whose store serial
// text (most significant octet first, sign octet kept) matches `serial`, or else of the first
// whose canonical serial text, as the listing publishes it, does. The signature comes out least
// significant byte first, as CryptoAPI makes it.
Result<StoreSignature> sign_challenge_with_store(const std::string& serial,
                                                 const std::string& challenge);

// Signs the SHA-256 digest carried by `digest_base64` (Base64 of exactly 32 bytes) with the key of
// the certificate whose canonical serial text matches `serial`. The signature is big-endian (PKCS
// #1).
Result<StoreSignature> sign_bytes_with_store(const std::string& serial,
                                             const std::string& digest_base64);

}  // namespace agente
