#pragma once

// A private key the current user's "MY" store offers for one of its certificates: CryptoAPI or CNG
// keys on Windows, the store's key files elsewhere.
#include <memory>
#include <string>

#include "assinatura/keys/signing_key.hpp"

namespace agente::keys {

// The key of the first store certificate, in store order, whose canonical serial text (as the
// listing publishes it) matches `serial` and for which the store names a key provider; its chain
// is the store's certificates above it. Null when there is none, or when the store cannot be
// opened (traced). The key itself is acquired on the first signature, so a certificate can be
// examined before its provider is touched (or shows a dialog).
std::unique_ptr<SigningKey> find_store_key(const std::string& serial);

}  // namespace agente::keys
