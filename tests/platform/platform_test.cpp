/*
 * Checks that the Windows API calls used by the signing code, and agente::windows_error_text built
 * on them, behave as on Windows: message text, buffer sizing, per-thread last error, certificate
 * stores, key containers and hashing. Each test checks both the results and the code left for
 * GetLastError. Store tests derive from StoreTest, whose store_ receives certificates and keys
 * that are then reached through the "MY" system store. The last test runs listing and signing from
 * four threads at once and expects every call to succeed.
 */
#include <atomic>
#include <thread>

#include "platform/error_text.hpp"
#include "store_test.hpp"

namespace {

using namespace agente::testing::store;
using agente::testing::store::StoreTest;

TEST(WindowsErrorText, DescribesTheLastErrorAsWindowsDoes) {
    // Each case sets the last error and expects the system message followed by the code as an
    // HRESULT: Win32 codes gain the 0x8007 prefix, 0 stays 0x00000000, existing HRESULTs stay as
    // they are, and codes with no message give the hex alone.
    const std::pair<DWORD, std::string> cases[] = {
        {0, "The operation completed successfully. (0x00000000)"},
        {ERROR_ACCESS_DENIED, "Access is denied. (0x80070005)"},
        {0x80070005, "Access is denied. (0x80070005)"},
        {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application. (0x800700C1)"},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found. (0x8007007E)"},
        {CRYPT_E_NOT_FOUND, "Cannot find object or property. (0x80092004)"},
        {NTE_BAD_KEYSET, "Keyset does not exist (0x80090016)"},
        {0x00012345, "0x80072345"},  // HRESULT_FROM_WIN32 keeps the low 16 bits
        {0x8BADF00D, "0x8BADF00D"},
    };
    for (const auto& [code, text] : cases) {
        SetLastError(code);
        EXPECT_EQ(agente::windows_error_text(), text) << std::hex << code;
    }
    // With FormatMessageW made to fail, the text falls back to the hex code; the failure is
    // cleared afterwards so later tests see the real call.
    agente::platform::testing::fail_call("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(agente::windows_error_text(), "0x80070005");
    agente::platform::testing::clear_failures();
}

TEST(WindowsErrorText, FormatMessageKeepsWindowsLineEndAndBufferRules) {
    LPWSTR buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, 5, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    // 19 characters, terminator excluded: the 17 of "Access is denied." plus CR LF.
    ASSERT_EQ(n, 19u);
    EXPECT_EQ(std::wstring(buffer), L"Access is denied.\r\n");
    // LocalFree returns null when it succeeds.
    EXPECT_EQ(LocalFree(buffer), nullptr);

    WCHAR small[8];
    // An 8-character buffer cannot hold the message, so the call returns 0 and sets a last error;
    // a code with no message also returns 0, with a different error.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x8BADF00D, 0, small, 8, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), 317u);
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at 1 so the check below proves the thread actually wrote 0.
    DWORD seen = 1;
    // A new thread starts with last error 0, and the value set here neither leaks into it nor is
    // overwritten by it.
    std::thread([&] { seen = GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

class Platform : public StoreTest {};

TEST_F(Platform, ContextsCarryTheLittleEndianSerialBlobWithItsSignOctet) {
    const Cert cert = make_certificate({.serial_hex = "C35A"});
    store_.add("x", cert.get());
    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(context, nullptr);
    const auto& blob = context->pCertInfo->SerialNumber;
    // Serial C35A is stored little-endian as 5A C3, plus a 00 because the top bit of 0xC3 is set
    // and would otherwise read as negative.
    EXPECT_EQ(std::vector<BYTE>(blob.pbData, blob.pbData + blob.cbData),
              (std::vector<BYTE>{0x5A, 0xC3, 0x00}));
    EXPECT_EQ(
        std::vector<BYTE>(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded),
        der_of(cert.get()));
    // A context outlives the store it came from, as on Windows.
    EXPECT_TRUE(CertCloseStore(store, 0));
    // Reads the context after its store was closed.
    EXPECT_EQ(context->cbCertEncoded, der_of(cert.get()).size());
    EXPECT_TRUE(CertFreeCertificateContext(context));
    EXPECT_FALSE(CertCloseStore(store, 0));  // already closed: refused, not freed twice
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Platform, KeyProviderPropertyNamesTheContainer) {
    const std::string name = "Fulano de Tal ção 🔑";
    store_.add(name, make_certificate({}).get(), rsa2048().get());
    store_.add("ec", make_certificate({.key = ec_p256()}).get(), ec_p256().get());
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    PCCERT_CONTEXT context = nullptr;
    struct Seen {
        std::wstring container, provider;
        DWORD type, spec;
    };
    std::vector<Seen> seen;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
        DWORD size = 0;
        ASSERT_TRUE(
            CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        // A max_align_t buffer keeps the CRYPT_KEY_PROV_INFO cast aligned; the extra element
        // covers the remainder of the division.
        std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
        // One byte too few fails with ERROR_MORE_DATA and reports the needed size back through the
        // same variable.
        DWORD short_size = size - 1;
        EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID,
                                                       buffer.data(), &short_size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(short_size, size);
        ASSERT_TRUE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID,
                                                      buffer.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        seen.push_back(
            {info->pwszContainerName, info->pwszProvName, info->dwProvType, info->dwKeySpec});
        // An unknown property id fails with CRYPT_E_NOT_FOUND.
        EXPECT_FALSE(CertGetCertificateContextProperty(context, 99, nullptr, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    }
    CertCloseStore(store, 0);
    // The indexing below expects enumeration in the order the certificates were added.
    ASSERT_EQ(seen.size(), 2u);
    // Container names are UTF-16 code units: the key (U+1F511) is a surrogate pair.
    EXPECT_EQ(seen[0].container.size(), 20u);
    // The 17 units of text, then a space and the two surrogate units, make the 20.
    EXPECT_EQ(seen[0].container.substr(0, 17), L"Fulano de Tal ção");
    EXPECT_EQ(seen[0].type, static_cast<DWORD>(PROV_RSA_AES));
    EXPECT_EQ(seen[0].spec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_EQ(seen[1].container, L"ec");
    // The EC key has provider type 0, not a legacy provider type.
    EXPECT_EQ(seen[1].type, 0u);

    // The container opens by its name, and only as a legacy RSA container.
    HCRYPTPROV provider = 0;
    const std::wstring container = seen[0].container;
    ASSERT_TRUE(CryptAcquireContextW(&provider, container.c_str(), seen[0].provider.c_str(),
                                     PROV_RSA_AES, 0));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    EXPECT_FALSE(CryptAcquireContextW(&provider, L"ec", seen[1].provider.c_str(), 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PROV_TYPE));
    // Path-like, unknown, empty and ".." names are all refused as a missing keyset.
    for (const wchar_t* bad : {L"../MY/ec", L"nada", L"", L".."}) {
        EXPECT_FALSE(CryptAcquireContextW(&provider, bad, nullptr, PROV_RSA_AES, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET)) << bad;
    }
}

TEST_F(Platform, SignHashRefusesShortBuffersAndWrongKeySpecs) {
    store_.add("a", make_certificate({}).get(), rsa2048().get());
    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(store, nullptr);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD spec = 0;
    BOOL caller_free = FALSE;
    ASSERT_TRUE(
        CryptAcquireCertificatePrivateKey(context, 0, nullptr, &provider, &spec, &caller_free));
    // RSA keys from this store come back with the key-exchange spec.
    EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(provider, 0x8004, 0, 0, &hash));  // SHA-1 is not offered
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash));
    std::vector<BYTE> signature(255);
    DWORD length = 255;
    // 255 bytes is one short of an RSA-2048 signature, so the call fails with ERROR_MORE_DATA and
    // sets length to the needed 256.
    EXPECT_FALSE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 256u);
    // Signing with AT_SIGNATURE fails, since the key was registered as AT_KEYEXCHANGE.
    EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    // Released out of order: the hash keeps its own hold on the key.
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    signature.resize(256);
    EXPECT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length));
    EXPECT_FALSE(CryptHashData(hash, signature.data(), 1, 0));  // finished by signing
    EXPECT_TRUE(CryptDestroyHash(hash));
    // A second destroy of the same handle is refused.
    EXPECT_FALSE(CryptDestroyHash(hash));
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

}  // namespace

namespace {

TEST_F(Platform, OperationsRunSideBySide) {
    const Cert cert = make_certificate({.serial_hex = "0A"});
    store_.add("a", cert.get(), rsa2048().get());
    store_.add("b", make_certificate({.serial_hex = "0B"}).get());
    // 42 'B's and "A=" make 44 Base64 characters, which decode to 32 bytes, the size of a SHA-256
    // digest.
    const std::string digest = std::string(42, 'B') + "A=";
    std::atomic<int> good = 0;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each successful call adds 1, so failures show up as a shortfall in the total.
                good += agente::list_store_certificates().has_value();
                good += agente::sign_challenge_with_store("0a", "x").has_value();
                good += agente::sign_bytes_with_store("0A", digest).has_value();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ::testing::internal::GetCapturedStderr();
    // 4 threads, 5 rounds each, 3 calls per round: all 60 must succeed.
    EXPECT_EQ(good, 4 * 5 * 3);
}

}  // namespace
