// A small Windows tool for the Windows suites.
//   import NAME CERT.der [KEY.msblob]  puts a certificate into the current user's "MY" store and,
//   given
//                                      a key, that key into a container of its own, named NAME.
//   end-session                        asks the running agent's session-end window to end the
//   session.
// Fixtures never go through PFX import: Wine's loses the key, mixes containers and providers.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/windows_process.hpp"
#include "platform/windows.hpp"

namespace {

std::vector<BYTE> read_file(const wchar_t* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int failure(const char* step) {
    std::fprintf(stderr, "%s failed: 0x%08lX\n", step, static_cast<unsigned long>(GetLastError()));
    return 1;
}

bool import_key(const wchar_t* container, const std::vector<BYTE>& blob) {
    HCRYPTPROV provider = 0;
    // A container left by an earlier run would keep its old key.
    CryptAcquireContextW(&provider, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET);
    if (!CryptAcquireContextW(&provider, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_NEWKEYSET))
        return false;
    HCRYPTKEY key = 0;
    const bool imported =
        CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key);
    if (imported) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return imported;
}

// Deletes, commits, adds, commits: a replacing add would keep the old entry's properties, and a
// deletion is lost without the commit.
bool add_to_store(PCCERT_CONTEXT certificate) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"MY");
    if (!store) return false;
    if (PCCERT_CONTEXT old = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, certificate, nullptr)) {
        CertDeleteCertificateFromStore(old);  // frees `old`
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    const bool added =
        CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_ALWAYS, nullptr);
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
    return added;
}

int import_fixture(wchar_t* name, const wchar_t* certificate_path, const wchar_t* key_path) {
    const auto der = read_file(certificate_path);
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (!certificate) return failure("CertCreateCertificateContext");
    if (key_path) {
        if (!import_key(name, read_file(key_path))) return failure("CryptImportKey");
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = name;
        info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
        info.dwProvType = PROV_RSA_AES;
        info.dwKeySpec = AT_KEYEXCHANGE;
        if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            return failure("CertSetCertificateContextProperty");
    }
    const bool added = add_to_store(certificate);
    CertFreeCertificateContext(certificate);
    return added ? 0 : failure("CertAddCertificateContextToStore");
}

int end_session() {
    HWND window = FindWindowW(agente::SESSION_END_WINDOW_CLASS, nullptr);
    if (!window) return failure("FindWindowW");
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                             10000, &answer))
        return failure("WM_QUERYENDSESSION");
    if (answer != TRUE) {
        std::fprintf(stderr, "the agent refused to end the session\n");
        return 1;
    }
    // Posted: the window holds the session's end until the agent has stopped.
    if (!PostMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF))
        return failure("WM_ENDSESSION");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"import" && (argc == 4 || argc == 5))
        return import_fixture(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (command == L"end-session" && argc == 2) return end_session();
    std::fprintf(stderr,
                 "usage: store_fixture_tool import NAME CERT.der [KEY.msblob] | end-session\n");
    return 2;
}
