// The store listing (walk + OpenSSL field reads + description and filter) against a bare loop of
// d2i_X509 and the same field reads over the same 100 certificate files, in the same run.
//   cmake -B build-bench -DAGENTE_BENCH=ON && cmake --build build-bench --target agente_store_bench
//   build-bench/bench/store/agente_store_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "assinatura/store/store.hpp"
#include "utils/certificate_description.hpp"

namespace {

// Used as the number of certificates generated, the count the listing must show and the items per
// iteration, so a store given through AGENTE_BENCH_DATA_HOME has to hold exactly this many
// listable certificates.
constexpr int CERTIFICATES = 100;

// A temporary XDG_DATA_HOME holding a MY store of 100 RSA-2048 certificates; or, when
// AGENTE_BENCH_DATA_HOME names one, that existing store, read and left as it is (so the HTTP
// benchmark and this one measure the same files).
struct Store {
    // The directory that XDG_DATA_HOME is set to for this process.
    std::filesystem::path root;
    std::filesystem::path my;
    // Decides whether the destructor deletes `root`; it is false for a store that was given, so
    // that store is never removed.
    bool owned = true;
    Store() {
        if (const char* given = std::getenv("AGENTE_BENCH_DATA_HOME")) {
            owned = false;
            root = given;
            my = root / "agente-pki" / "store" / "MY";
            ::setenv("XDG_DATA_HOME", root.c_str(), 1);
            return;
        }
        // The process id in the name keeps simultaneous runs apart.
        root = std::filesystem::temp_directory_path() /
               ("agente-store-bench-" + std::to_string(::getpid()));
        my = root / "agente-pki" / "store" / "MY";
        std::filesystem::create_directories(my);
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        // One key is generated and reused for every certificate, so setup costs a single RSA-2048
        // generation.
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
        for (int i = 0; i < CERTIFICATES; ++i) {
            X509* x = X509_new();
            // Version value 2 means an X.509 v3 certificate.
            X509_set_version(x, 2);
            // Gives each certificate a distinct serial: i = 0 gives 65536 and i = 1 gives 73455.
            ASN1_INTEGER_set(X509_get_serialNumber(x), 0x10000 + i * 7919);
            // For example, i = 5 gives "TITULAR 5:12345678915", and i = 95 ends in 15 as well,
            // because 10 + 95 % 90 = 15.
            const std::string cn =
                "TITULAR " + std::to_string(i) + ":123456789" + std::to_string(10 + i % 90);
            X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0);
            // Self-signed: the issuer is the subject.
            X509_set_issuer_name(x, X509_get_subject_name(x));
            X509_gmtime_adj(X509_getm_notBefore(x), 0);
            // Valid from now for 94,608,000 seconds, which is three 365-day years.
            X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 3);
            X509_set_pubkey(x, key);
            X509_sign(x, key, EVP_sha256());
            unsigned char* der = nullptr;
            const int length = i2d_X509(x, &der);
            char name[32];
            // Zero-padded names from 000.cer to 099.cer make the lexical sort match the numeric
            // order.
            std::snprintf(name, sizeof name, "%03d.cer", i);
            std::ofstream(my / name, std::ios::binary).write(reinterpret_cast<char*>(der), length);
            OPENSSL_free(der);
            X509_free(x);
        }
        EVP_PKEY_free(key);
    }
    ~Store() {
        if (owned) std::filesystem::remove_all(root);
    }
};

// A function-local static: it is built on first use, shared by both benchmarks and destroyed at
// exit, which is when a generated store is deleted.
Store& store() {
    static Store instance;
    return instance;
}

void BM_ListAndDescribe(benchmark::State& state) {
    // Builds the store before the timed loop, so setup is not measured.
    store();
    for (auto _ : state) {
        auto listed = agente::list_store_certificates();
        int shown = 0;
        for (const auto& c : *listed) {
            // Each certificate that passes the filter adds one, because the bool converts to 0 or
            // 1.
            shown += agente::is_listable_certificate(agente::describe_store_certificate(c));
        }
        if (shown != CERTIFICATES) state.SkipWithError("listing incomplete");
        benchmark::DoNotOptimize(listed);
    }
    state.SetItemsProcessed(state.iterations() * CERTIFICATES);
}
BENCHMARK(BM_ListAndDescribe)->Unit(benchmark::kMicrosecond);

// The anchor: read each file, d2i_X509, first CN as UTF-8, serial through BN_bn2hex, notAfter
// printed into a memory BIO, and the DER in Base64.
void BM_BareD2iLoop(benchmark::State& state) {
    const auto& dir = store().my;
    for (auto _ : state) {
        std::vector<std::string> names;
        // The bare loop lists the directory itself, keeps only .cer files and sorts them, so it
        // does the same walk as the listing.
        DIR* d = ::opendir(dir.c_str());
        while (dirent* e = ::readdir(d)) {
            if (std::string_view(e->d_name).ends_with(".cer")) names.emplace_back(e->d_name);
        }
        ::closedir(d);
        std::ranges::sort(names);
        std::size_t bytes = 0;
        for (const auto& name : names) {
            std::ifstream in(dir / name, std::ios::binary);
            const std::vector<unsigned char> der(std::istreambuf_iterator<char>(in), {});
            // Leaves room for the encoded text and EVP_EncodeBlock's trailing NUL: 1000 DER bytes
            // get 1340 bytes, and need 1337.
            std::string b64(der.size() / 3 * 4 + 8, '\0');
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                            static_cast<int>(der.size()));
            const unsigned char* p = der.data();
            X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            const X509_NAME* subject = X509_get_subject_name(x);
            const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
            unsigned char* cn = nullptr;
            const int cn_length = ASN1_STRING_to_UTF8(
                &cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
            BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
            char* hex = BN_bn2hex(bn);
            BIO* bio = BIO_new(BIO_s_mem());
            ASN1_TIME_print(bio, X509_get0_notAfter(x));
            char* printed = nullptr;
            // Adds up the lengths of the printed date, the CN and the hex serial, so DoNotOptimize
            // keeps a value that depends on all the work.
            bytes += BIO_get_mem_data(bio, &printed) + cn_length + std::strlen(hex);
            BIO_free_all(bio);
            OPENSSL_free(hex);
            BN_free(bn);
            OPENSSL_free(cn);
            X509_free(x);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * CERTIFICATES);
}
BENCHMARK(BM_BareD2iLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
