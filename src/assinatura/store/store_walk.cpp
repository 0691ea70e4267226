/*
 * Runs a StoreRoute's steps in a fixed order: open the current user's MY store, let the route pick
 * the certificate and key, let it sign, then turn the signature into the route's byte order. Any
 * failing step returns its text at once.
 */
#include "assinatura/store/store_walk.hpp"

#include <algorithm>
#include <span>

#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/trace.hpp"

namespace agente::store {
namespace {

Result<StoreHandle> open_my_store(const StoreRoute& route) {
    trace(route.opening_trace());
    StoreHandle store(CertOpenSystemStoreW(0, L"MY"));
    if (!store) return fail(route.open_failure() + windows_error_text());
    return store;
}

// CNG keys sign most significant byte first, and legacy CryptoAPI providers least significant
// first.
ByteOrder order_of(const PrivateKey& key) {
    return key.is_ncrypt() ? ByteOrder::big_endian : ByteOrder::little_endian;
}

// A CNG signature answered little-endian, as ChallengeRoute asks, is reversed; equal orders leave
// it untouched.
void put_in_order(std::vector<std::uint8_t>& signature, ByteOrder from, ByteOrder to) {
    if (from != to) std::ranges::reverse(signature);
}

std::span<const std::uint8_t> encoded(const CertificateContext& certificate) {
    return {certificate.get()->pbCertEncoded, certificate.get()->cbCertEncoded};
}

}  // namespace

Result<StoreSignature> sign_with_store(StoreRoute& route, const std::string& serial) {
    auto store = open_my_store(route);
    if (!store) return fail(std::move(store.error()));
    auto signer = route.find_signer(store->get(), serial);
    if (!signer) return fail(std::move(signer.error()));
    auto signature = route.hash_and_sign(signer->key);
    if (!signature) return fail(std::move(signature.error()));
    put_in_order(*signature, order_of(signer->key), route.answer_order());
    return StoreSignature{base64_encode(*signature), base64_encode(encoded(signer->certificate))};
}

}  // namespace agente::store
