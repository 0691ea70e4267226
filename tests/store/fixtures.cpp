#include "fixtures.hpp"

#include <fstream>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace agente::testing::store {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

Key generate(const char* type, int bits) {
    EVP_PKEY* key = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits))
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, type, "P-256");
    check(key != nullptr, "keygen");
    return Key(key, EVP_PKEY_free);
}

struct Ca {
    Key key = rsa2048_other();
    Cert cert;
    Ca() {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("AC TESTE"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        ASN1_TIME_set_string(X509_getm_notAfter(x), "20491231235959Z");
        X509_set_pubkey(x, key.get());
        // A root verifiers accept as one, so that chains up to it can be verified.
        X509_EXTENSION* ca_flag =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        check(ca_flag != nullptr && X509_add_ext(x, ca_flag, -1) == 1, "ca extension");
        X509_EXTENSION_free(ca_flag);
        check(X509_sign(x, key.get(), EVP_sha256()) > 0, "sign ca");
        cert = Cert(x, X509_free);
    }
};

const Ca& ca() {
    static const Ca instance;
    return instance;
}

}  // namespace

Key rsa2048() {
    static Key key = generate("RSA", 2048);
    return key;
}
Key rsa2048_other() {
    static Key key = generate("RSA", 2048);
    return key;
}
Key rsa1024() {
    static Key key = generate("RSA", 1024);
    return key;
}
Key ec_p256() {
    static Key key = generate("EC", 0);
    return key;
}

Cert make_certificate(const CertSpec& spec) {
    const Key key = spec.key ? spec.key : rsa2048();
    X509* x = X509_new();
    Cert cert(x, X509_free);
    X509_set_version(x, 2);
    BIGNUM* bn = nullptr;
    check(BN_hex2bn(&bn, spec.serial_hex.c_str()) > 0, "serial");
    check(BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial");
    BN_free(bn);
    if (spec.with_common_name) {
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                                   static_cast<int>(spec.common_name.size()), -1, 0);
    }
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("ICP TESTE"), -1, -1, 0);
    const X509* issuer = spec.issuer ? spec.issuer.get() : ca().cert.get();
    const Key issuer_key = spec.issuer ? spec.issuer_key : ca().key;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    if (spec.not_before.empty()) {
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    } else {
        check(ASN1_TIME_set_string(X509_getm_notBefore(x), spec.not_before.c_str()) == 1,
              "notBefore");
    }
    auto add_extension = [&](int nid, const std::string& value) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, const_cast<X509*>(issuer), x, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        check(extension != nullptr && X509_add_ext(x, extension, -1) == 1, "extension");
        X509_EXTENSION_free(extension);
    };
    if (!spec.key_usage.empty()) add_extension(NID_key_usage, "critical," + spec.key_usage);
    if (spec.ca) add_extension(NID_basic_constraints, "critical,CA:TRUE");
    // GeneralizedTime set by hand, so that fractions of a second can be written too.
    ASN1_GENERALIZEDTIME* after = ASN1_GENERALIZEDTIME_new();
    check(ASN1_STRING_set(after, spec.not_after.data(), static_cast<int>(spec.not_after.size())),
          "notAfter");
    X509_set1_notAfter(x, after);
    ASN1_GENERALIZEDTIME_free(after);
    X509_set_pubkey(x, key.get());
    check(X509_sign(x, issuer_key.get(), EVP_sha256()) > 0, "sign");
    return cert;
}

Cert test_ca_certificate() {
    return ca().cert;
}

std::vector<std::uint8_t> der_of(const X509* certificate) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    check(length > 0, "i2d");
    std::vector<std::uint8_t> der(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::string pem_of(const X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string key_pem(EVP_PKEY* key, KeyFormat format) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (format == KeyFormat::pkcs8) {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

TempStore::TempStore()
    : my_(root_ / "agente-pki" / "store" / "MY"),
      data_home_("XDG_DATA_HOME", root_.path().string()) {}

TempStore::~TempStore() {
    // A test may have taken the folder's permissions away; the folder itself goes with root_.
    std::error_code ignored;
    std::filesystem::permissions(my_, std::filesystem::perms::owner_all, ignored);
}

void TempStore::create_directory() const {
    std::filesystem::create_directories(my_);
}

void TempStore::add(const std::string& name, const X509* certificate, EVP_PKEY* key,
                    bool pem) const {
    if (pem) {
        write(name + ".cer", pem_of(certificate), 0644);
    } else {
        write(name + ".cer", der_of(certificate), 0644);
    }
    if (key) write(name + ".key", key_pem(key));
}

void TempStore::write(const std::string& file, const std::string& bytes, unsigned mode) const {
    write(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), mode);
}

void TempStore::write(const std::string& file, const std::vector<std::uint8_t>& bytes,
                      unsigned mode) const {
    create_directory();
    const auto path = my_ / file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::error_code error;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), error);
    check(!error, "permissions");
}

bool verify_digest(const X509* certificate, const std::vector<std::uint8_t>& digest,
                   const std::vector<std::uint8_t>& signature) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok =
        ctx && EVP_PKEY_verify_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

std::vector<std::uint8_t> sha256(const std::string& data) {
    std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

std::vector<std::uint8_t> decode_base64(const std::string& text) {
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    const int length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    check(length >= 0, "base64");
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with("="))
        size -= 1;
    out.resize(size);
    return out;
}

Cert parse_der(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

}  // namespace agente::testing::store
