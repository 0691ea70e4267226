/*
 * Checks the iteration counts in a PKCS#12 file against MAX_PKCS12_ITERATIONS. The outer pass
 * needs no password and covers the MAC count, each encrypted safe's algorithm, and the shrouded
 * key bags in plain data safes. The inner pass uses the password to decrypt each encrypted safe
 * and checks the key bags inside. Anything that fails to unpack or decode counts as within the
 * bound and is left for the full read to refuse. Unpacked stacks are owned by Safes and Bags, and
 * the OpenSSL error queue is cleared after each pass.
 */
#include "main/import_iterations.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "utils/owner.hpp"

namespace agente::cli {
namespace {

// pop_free frees each element and then the stack.
void free_safes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void free_bags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using Safes = PointerOwner<STACK_OF(PKCS7), free_safes>;
using Bags = PointerOwner<STACK_OF(PKCS12_SAFEBAG), free_bags>;

// An absent count means 1; one that does not fit 64 bits is over any bound.
bool count_within_bound(const ASN1_INTEGER* count) {
    if (!count) return true;
    std::int64_t value = 0;
    // Fails when the integer does not fit 64 bits, which the bound then refuses.
    if (ASN1_INTEGER_get_int64(&value, count) != 1) return false;
    return value <= MAX_PKCS12_ITERATIONS;
}

template <class Parameters>
std::unique_ptr<Parameters, void (*)(Parameters*)> unpack(const ASN1_ITEM* item,
                                                          const ASN1_TYPE* parameter,
                                                          void (*release)(Parameters*)) {
    // A missing parameter gives a null pointer, for which unique_ptr never calls the release
    // function.
    auto* unpacked =
        parameter ? static_cast<Parameters*>(ASN1_TYPE_unpack_sequence(item, parameter)) : nullptr;
    return {unpacked, release};
}

// The count of a password-based encryption: PBES2 with PBKDF2, or the PKCS#5 v1 and PKCS#12
// schemes' own parameters. Parameters that do not decode are left for OpenSSL to refuse; scrypt
// is bounded by OpenSSL's own memory limit.
bool derivation_within_bound(const X509_ALGOR* algorithm) {
    if (!algorithm) return true;
    if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
        // Any scheme other than PBES2 is read as a PBEPARAM of salt and count.
        auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter, PBEPARAM_free);
        return !pbe || count_within_bound(pbe->iter);
    }
    auto pbes2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter, PBE2PARAM_free);
    if (!pbes2 || !pbes2->keyfunc || OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2)
        return true;
    auto pbkdf2 = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter,
                                      PBKDF2PARAM_free);
    return !pbkdf2 || count_within_bound(pbkdf2->iter);
}

// The shrouded key bags of `bags`, nested safe-contents bags included (their depth is bounded by
// the ASN.1 decoder's nesting limit).
bool key_bags_within_bound(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                // Takes the encryption algorithm of the encrypted PKCS#8 key.
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                if (!derivation_within_bound(algorithm)) return false;
                break;
            }
            case NID_safeContentsBag:
                // The nested bags are checked by the same rules.
                if (!key_bags_within_bound(PKCS12_SAFEBAG_get0_safes(bag))) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

bool mac_within_bound(const PKCS12& file) {
    if (!PKCS12_mac_present(&file)) return true;
    const ASN1_INTEGER* count = nullptr;
    // Only the count is asked for; the other outputs are left null.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, &file);
    return count_within_bound(count);
}

}  // namespace

bool outer_iterations_within_bound(const PKCS12& file) {
    if (!mac_within_bound(file)) return false;
    // If the safes do not unpack, the pointer is null, the loop does not run, and the result stays
    // true.
    Safes safes(PKCS12_unpack_authsafes(&file));
    bool within = true;
    // The loop stops at the first count over the bound.
    for (int i = 0; within && safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (PKCS7_type_is_encrypted(safe)) {
            const auto* encrypted = safe->d.encrypted;
            within = !encrypted || !encrypted->enc_data ||
                     derivation_within_bound(encrypted->enc_data->algorithm);
        } else if (PKCS7_type_is_data(safe)) {
            Bags bags(PKCS12_unpack_p7data(safe));
            within = key_bags_within_bound(bags.get());
        }
    }
    // Drops the errors left by failed unpacks so they do not reach later error reports.
    ERR_clear_error();
    return within;
}

bool inner_iterations_within_bound(const PKCS12& file, const std::string& password) {
    Safes safes(PKCS12_unpack_authsafes(&file));
    bool within = true;
    for (int i = 0; within && safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        // Plain data safes were already checked by the outer pass.
        if (!PKCS7_type_is_encrypted(safe)) continue;
        Bags bags(
            PKCS12_unpack_p7encdata(safe, password.c_str(), static_cast<int>(password.size())));
        // As the full read does, an empty password also stands for none.
        if (!bags && password.empty()) bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
        // With a wrong password the bags stay null; sk_num on a null stack returns -1, so the
        // check finds nothing and passes.
        within = key_bags_within_bound(bags.get());
    }
    ERR_clear_error();
    return within;
}

}  // namespace agente::cli
