#pragma once

// The one walk both store signing routes take: open the "MY" store, find the certificate by its
// serial and acquire its key, hash and sign, then answer with the signature and the certificate.
// A route supplies what differs: its texts, how it picks the certificate and reaches its key, how
// it hashes and signs, and the byte order it answers in.
#include <cstdint>
#include <string>
#include <vector>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "platform/windows.hpp"
#include "utils/records.hpp"
#include "utils/result.hpp"

namespace agente::store {

// The certificate chosen for signing and its acquired key; the key is released before the
// certificate.
struct Signer {
    CertificateContext certificate;
    PrivateKey key;
};

// Which end of the signature comes first: CryptoAPI providers sign least significant byte first,
// CNG and PKCS #1 most significant first.
enum class ByteOrder { little_endian, big_endian };

class StoreRoute {
  public:
    virtual ~StoreRoute() = default;

    // The trace line written before the store is opened.
    virtual std::string opening_trace() const = 0;
    // The text ahead of the Windows error when the store cannot be opened.
    virtual std::string open_failure() const = 0;
    // The order the route answers in, whichever kind of key signed.
    virtual ByteOrder answer_order() const = 0;

    // Finds the certificate named by `serial` in `store` and acquires its private key.
    virtual Result<Signer> find_signer(HCERTSTORE store, const std::string& serial) = 0;
    // Hashes the route's input and signs it with `key`, in the order the key produces.
    virtual Result<std::vector<std::uint8_t>> hash_and_sign(const PrivateKey& key) = 0;
};

// Walks the store for `route`. Every handle is released before the answer is returned.
Result<StoreSignature> sign_with_store(StoreRoute& route, const std::string& serial);

}  // namespace agente::store
