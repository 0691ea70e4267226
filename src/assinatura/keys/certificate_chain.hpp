#pragma once

#include <span>
#include <vector>

#include "assinatura/keys/signing_key.hpp"

namespace agente::keys {

// The certificates of `candidates` that chain up from `certificate` by issuer and subject names,
// nearest first, stopping at a self-signed certificate (a root, left out: a verifier holds its
// own roots), at a name no candidate carries, or after a few steps. Certificates that do not
// parse are passed over.
std::vector<Der> issuer_chain(std::span<const std::uint8_t> certificate,
                              std::span<const Der> candidates);

}  // namespace agente::keys
