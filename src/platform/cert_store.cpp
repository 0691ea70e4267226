/*
 * Serves CryptoAPI certificate-store calls from a folder of files, where NAME.cer is a certificate
 * and NAME.key, when present, is its private key. Opening a store lists the folder, reads each
 * readable certificate once and records its serial, in file-name order; a key is loaded only the
 * first time a context needs it. Open stores and contexts are registered in HandleTable instances,
 * so functions that take a handle check it is known first. Contexts share the Store through
 * shared_ptr, which keeps its entries alive after the store handle is closed. Every exported
 * function first consults injected_failure, through which a forced error code is returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/crypt_internal.hpp"
#include "platform/testing.hpp"
#include "utils/file_descriptor.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/trace.hpp"

namespace agente::platform::crypt {
namespace {

// Larger files fail with EFBIG before any buffer is allocated.
constexpr std::size_t MAX_FILE_SIZE = 1 << 20;

void diagnostic(const std::string& line) {
    agente::trace(line);
}

// Reads a whole regular file of at most MAX_FILE_SIZE bytes; errno-style failure otherwise.
struct FileRead {
    std::vector<std::uint8_t> bytes;
    // EISDIR stands for any file that is not regular, not only a folder.
    int error = 0;  // errno, or EFBIG / EISDIR
    // st_mode of the opened file, filled in even when the read later fails; load_container_key
    // checks its permission bits.
    mode_t mode = 0;
};

// O_NONBLOCK keeps a FIFO or device from blocking the open. fstat runs on the descriptor, so the
// checks apply to the very file that is read and not to the path a second time.
FileRead read_file(const std::filesystem::path& path) {
    FileRead result;
    agente::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        result.error = errno;
        return result;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    result.mode = info.st_mode;
    if (!S_ISREG(info.st_mode)) {
        result.error = EISDIR;
        return result;
    }
    if (static_cast<std::size_t>(info.st_size) > MAX_FILE_SIZE) {
        result.error = EFBIG;
        return result;
    }
    // Reads at most the size fstat reported. A file that shrinks meanwhile stops at n == 0, and
    // the buffer is cut to what was actually read.
    result.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < result.bytes.size()) {
        const ssize_t n =
            ::read(file.get(), result.bytes.data() + done, result.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errno;
            return result;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    result.bytes.resize(done);
    return result;
}

// PEM "CERTIFICATE" block to DER; nothing when the text holds no such block.
std::optional<std::vector<std::uint8_t>> pem_certificate(const std::vector<std::uint8_t>& text) {
    // PEM_read_bio returns one block per call. Blocks of other types are freed and skipped, and
    // the first CERTIFICATE block ends the walk. The read that ends the loop leaves an OpenSSL
    // error queued, which the caller clears.
    agente::BioOwner bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    std::optional<std::vector<std::uint8_t>> der;
    while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
        const bool found = std::strcmp(name, "CERTIFICATE") == 0;
        if (found) der.emplace(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (found) break;
    }
    return der;
}

// DER length at `p` (definite form only); false when malformed or past `end`.
bool read_length(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& length) {
    // In the short form, below 0x80, the byte is the length itself. In the long form, 0x8N is
    // followed by N big-endian octets; for example, 82 01 F4 is 500. Zero octets (the indefinite
    // form) and more than four octets are refused. The last check ensures the content fits before
    // end.
    if (p >= end) return false;
    const std::uint8_t first = *p++;
    if (first < 0x80) {
        length = first;
    } else {
        const int octets = first & 0x7F;
        if (octets == 0 || octets > 4 || end - p < octets) return false;
        length = 0;
        for (int i = 0; i < octets; ++i) length = length << 8 | *p++;
    }
    return length <= static_cast<std::size_t>(end - p);
}

// The serial's content octets, least significant first as CryptoAPI keeps them (sign octet
// included). A light walk of the DER header, so that opening a store never decodes keys.
std::vector<std::uint8_t> serial_blob(std::span<const std::uint8_t> der) {
    // Enters the Certificate SEQUENCE, then the TBSCertificate SEQUENCE, skips the optional
    // version, and expects the INTEGER tag 0x02. Each end narrows to the enclosing content, so no
    // read passes a parent's bounds. Any mismatch gives an empty serial.
    const std::uint8_t* p = der.data();
    const std::uint8_t* end = p + der.size();
    std::size_t length = 0;
    if (p >= end || *p++ != 0x30 || !read_length(p, end, length)) return {};
    end = p + length;
    if (p >= end || *p++ != 0x30 || !read_length(p, end, length)) return {};
    end = p + length;
    if (p < end && *p == 0xA0) {  // [0] EXPLICIT version
        ++p;
        if (!read_length(p, end, length)) return {};
        p += length;
    }
    if (p >= end || *p++ != 0x02 || !read_length(p, end, length)) return {};
    // Reversed copy: INTEGER content 00 A1 B2 becomes B2 A1 00.
    return std::vector<std::uint8_t>(std::make_reverse_iterator(p + length),
                                     std::make_reverse_iterator(p));
}

// none also covers a key file that is missing or was rejected.
enum class KeyKind { none, rsa, ec };

// Shared by every context enumerated from one opened store.
struct Entry {
    std::filesystem::path directory;
    std::string name;
    std::vector<std::uint8_t> der;
    // Held in the reversed order from serial_blob; each context's CERT_INFO points into this
    // vector.
    std::vector<std::uint8_t> serial;
    // The key is looked at only when asked for, once per opened store.
    std::once_flag key_once;
    // Filled only inside key_kind's call_once.
    Pkey key;
    KeyKind kind = KeyKind::none;
    // Held by the key storage provider (CNG): EC keys, and RSA keys whose container is marked by
    // a file NAME.ksp beside the certificate.
    bool key_storage = false;
};

// Entries in file-name order; a Context's index is a position in this vector.
struct Store {
    std::vector<std::shared_ptr<Entry>> entries;
};

// The HCERTSTORE value is the address of this object. It is separate from Store so that closing
// the handle does not free entries that contexts still use.
struct StoreHandle {
    std::shared_ptr<Store> store;
};

struct Context {
    CERT_CONTEXT context;  // first: the PCCERT_CONTEXT handed out points here
    CERT_INFO info;
    std::shared_ptr<Store> store;
    std::size_t index;
    // Key handles acquired through this context that it keeps, freed with it.
    std::vector<Provider*> kept_providers;
    std::vector<NcryptKey*> kept_ncrypt_keys;

    // A handle is deleted only if it was still registered, so one already released through its own
    // table is not deleted twice.
    ~Context() {
        for (Provider* provider : kept_providers)
            if (providers().remove(provider)) delete provider;
        for (NcryptKey* key : kept_ncrypt_keys)
            if (ncrypt_keys().remove(key)) delete key;
    }
};

// Function-local statics, created on first use.
HandleTable<StoreHandle>& stores() {
    static HandleTable<StoreHandle> table;
    return table;
}
HandleTable<Context>& contexts() {
    static HandleTable<Context> table;
    return table;
}

Entry& entry_of(const Context& context) {
    return *context.store->entries[context.index];
}

KeyKind key_kind(Entry& entry) {
    // call_once loads the key at most once per Entry, even with concurrent callers. A failed load
    // stays none while this opened store lives, so a corrected key file is seen only after the
    // store is opened again.
    std::call_once(entry.key_once, [&] {
        entry.key = load_container_key(entry.directory, entry.name, entry.der);
        if (!entry.key) return;
        entry.kind =
            EVP_PKEY_get_base_id(entry.key.get()) == EVP_PKEY_RSA ? KeyKind::rsa : KeyKind::ec;
        std::error_code ignored;
        // True for every EC key, and for an RSA key with NAME.ksp beside it. A file-system error
        // while checking for the .ksp file counts as absent.
        entry.key_storage =
            entry.kind == KeyKind::ec ||
            std::filesystem::exists(entry.directory / (entry.name + ".ksp"), ignored);
    });
    return entry.kind;
}

// Only the version and serial of CERT_INFO are filled in. The encoded-certificate and serial
// pointers point into the Entry, which stays alive through context->store. The context is
// registered before it is returned.
Context* new_context(const StoreHandle& handle, std::size_t index) {
    auto* context = new Context{};
    context->store = handle.store;
    context->index = index;
    Entry& entry = entry_of(*context);
    context->info.dwVersion = 2;
    context->info.SerialNumber = {static_cast<DWORD>(entry.serial.size()), entry.serial.data()};
    context->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    context->context.pbCertEncoded = entry.der.data();
    context->context.cbCertEncoded = static_cast<DWORD>(entry.der.size());
    context->context.pCertInfo = &context->info;
    context->context.hCertStore = const_cast<StoreHandle*>(&handle);
    contexts().add(context);
    return context;
}

// is_plain_name keeps the name from leaving the store folder. A missing folder gives an empty
// store rather than an error. Permission errors map to ERROR_ACCESS_DENIED, and any other error to
// ERROR_PATH_NOT_FOUND.
HCERTSTORE open_store(const std::string& name) {
    if (!is_plain_name(name)) return failed<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
    const auto directory = store_directory(name);
    if (!directory) return failed<HCERTSTORE>(ERROR_PATH_NOT_FOUND, nullptr);

    auto store = std::make_shared<Store>();
    std::error_code error;
    std::filesystem::directory_iterator it(*directory, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        const bool denied =
            error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
        return failed<HCERTSTORE>(denied ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND, nullptr);
    }
    std::vector<std::string> names;
    // An error during iteration stops the listing quietly and keeps the names already found.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        if (path.extension() == ".cer" && path.stem().native().size() > 0) {
            names.push_back(path.stem().native());
        }
    }
    std::ranges::sort(names);  // byte order of the file names
    for (auto& stem : names) {
        auto der = read_certificate_file(*directory / (stem + ".cer"));
        // Unreadable certificates are skipped (read_certificate_file traces them), so indexes
        // count only entries that were read.
        if (!der) continue;
        auto entry = std::make_shared<Entry>();
        entry->directory = *directory;
        entry->name = std::move(stem);
        entry->serial = serial_blob(*der);
        entry->der = std::move(*der);
        store->entries.push_back(std::move(entry));
    }
    auto* handle = new StoreHandle{std::move(store)};
    stores().add(handle);
    return handle;
}

}  // namespace

// XDG_DATA_HOME is used only when it is absolute, otherwise HOME/.local/share; relative values are
// ignored. For example, HOME=/home/u with name MY gives /home/u/.local/share/agente-pki/store/MY.
std::optional<std::filesystem::path> store_directory(std::string_view store_name) {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return base / "agente-pki" / "store" / std::string(store_name);
}

bool is_plain_name(std::string_view name) {
    // The explicit length 2 puts the NUL into the searched set, so names holding '/' or NUL are
    // refused along with empty, "." and "..".
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A file that does not start with 0x30, the DER SEQUENCE tag, is tried as PEM. When no CERTIFICATE
// block is found, the raw bytes are returned unchanged. An empty file gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_certificate_file(const std::filesystem::path& path) {
    FileRead file = read_file(path);
    if (file.error != 0) {
        diagnostic("Certificado ignorado: não foi possível ler " + path.string() + " (" +
                   std::strerror(file.error) + ")");
        return std::nullopt;
    }
    if (!file.bytes.empty() && file.bytes.front() != 0x30) {
        auto der = pem_certificate(file.bytes);
        ERR_clear_error();
        if (der) return der;
    }
    return std::move(file.bytes);
}

// The Wipe guard cleanses the file bytes on every return path, including early ones. A missing key
// file is silent; every other refusal is traced. The key must have no group or other permission
// bits, must be RSA or EC, and must pass X509_check_private_key against the entry's certificate.
Pkey load_container_key(const std::filesystem::path& directory, const std::string& name,
                        std::span<const std::uint8_t> certificate_der) {
    const auto path = directory / (name + ".key");
    FileRead file = read_file(path);
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{file.bytes};

    if (file.error == ENOENT) return nullptr;
    if (file.error != 0) {
        diagnostic("Chave privada ignorada: não foi possível ler " + path.string() + " (" +
                   std::strerror(file.error) + ")");
        return nullptr;
    }
    if ((file.mode & (S_IRWXG | S_IRWXO)) != 0) {
        diagnostic("Chave privada recusada: " + path.string() +
                   " pode ser lida por outros usuários; proteja-a com: chmod 600 " + path.string());
        return nullptr;
    }
    agente::BioOwner bio(BIO_new_mem_buf(file.bytes.data(), static_cast<int>(file.bytes.size())));
    // No pass phrase: an encrypted key is refused rather than prompted for on a terminal.
    auto no_pass = [](char*, int, int, void*) -> int { return -1; };
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr) : nullptr);
    // Clears the queue here so a failed parse leaves no stale error for later OpenSSL calls.
    ERR_clear_error();
    if (!key) {
        diagnostic("Chave privada ignorada: " + path.string() +
                   " não contém uma chave PEM legível sem senha");
        return nullptr;
    }
    const int type = EVP_PKEY_get_base_id(key.get());
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        diagnostic("Chave privada ignorada: " + path.string() + " não é uma chave RSA ou EC");
        return nullptr;
    }
    const unsigned char* p = certificate_der.data();
    agente::X509Owner certificate(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
    const bool matches = certificate && X509_check_private_key(certificate.get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) {
        diagnostic("Chave privada ignorada: " + path.string() + " não corresponde ao certificado " +
                   name + ".cer");
        return nullptr;
    }
    return key;
}

std::size_t open_store_count() {
    return stores().size();
}
std::size_t open_context_count() {
    return contexts().size();
}
// Contexts go first because their destructors release key handles.
void delete_open_store_handles() {
    contexts().delete_all();
    stores().delete_all();
}

}  // namespace agente::platform::crypt

using namespace agente::platform::crypt;

// The legacy provider argument is ignored. A null name fails with ERROR_INVALID_PARAMETER.
HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR szSubsystemProtocol) {
    if (auto code = agente::platform::detail::injected_failure("CertOpenSystemStoreA")) {
        return failed<HCERTSTORE>(*code, nullptr);
    }
    if (szSubsystemProtocol == nullptr) return failed<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
    return open_store(szSubsystemProtocol);
}

// The wide name is converted to UTF-8 and then takes the same path as the narrow call.
HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR szSubsystemProtocol) {
    if (auto code = agente::platform::detail::injected_failure("CertOpenSystemStoreW")) {
        return failed<HCERTSTORE>(*code, nullptr);
    }
    if (szSubsystemProtocol == nullptr) return failed<HCERTSTORE>(ERROR_INVALID_PARAMETER, nullptr);
    return open_store(wide_to_utf8(szSubsystemProtocol));
}

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext) {
    const auto injected = agente::platform::detail::injected_failure("CertEnumCertificatesInStore");
    // The context given is freed whatever the outcome, as CryptoAPI does.
    std::size_t next = 0;
    if (pPrevCertContext != nullptr) {
        auto* previous = reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(pPrevCertContext));
        if (!contexts().remove(previous)) {
            return failed<PCCERT_CONTEXT>(ERROR_INVALID_PARAMETER, nullptr);
        }
        // Enumeration continues from the previous context's index plus one, and a null previous
        // context starts at 0. Past the last entry, the call returns CRYPT_E_NOT_FOUND.
        next = previous->index + 1;
        delete previous;
    }
    if (injected) return failed<PCCERT_CONTEXT>(*injected, nullptr);
    auto* handle = static_cast<StoreHandle*>(hCertStore);
    if (!stores().contains(handle)) return failed<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE, nullptr);
    if (next >= handle->store->entries.size()) {
        return failed<PCCERT_CONTEXT>(static_cast<DWORD>(CRYPT_E_NOT_FOUND), nullptr);
    }
    return &new_context(*handle, next)->context;
}

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              void* pvData, DWORD* pcbData) {
    if (auto code =
            agente::platform::detail::injected_failure("CertGetCertificateContextProperty")) {
        return failed<BOOL>(*code, FALSE);
    }
    auto* context = reinterpret_cast<const Context*>(pCertContext);
    if (!contexts().contains(context) || pcbData == nullptr) {
        return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    Entry& entry = entry_of(*context);
    // Only CERT_KEY_PROV_INFO_PROP_ID is answered, and only for an entry whose key loaded, so
    // asking for it triggers the key load.
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID || key_kind(entry) == KeyKind::none) {
        return failed<BOOL>(static_cast<DWORD>(CRYPT_E_NOT_FOUND), FALSE);
    }
    // One flat block, as CryptoAPI returns it: the structure, then the strings it points to.
    const bool rsa = !entry.key_storage;
    const std::wstring container = agente::wide_from_utf8(entry.name);
    const std::wstring_view provider = rsa ? RSA_PROVIDER_NAME : KEY_STORAGE_PROVIDER_NAME;
    // For example, a container of 3 characters and a provider of 10 give
    // sizeof(CRYPT_KEY_PROV_INFO) + 15 * sizeof(WCHAR).
    const std::size_t size =
        sizeof(CRYPT_KEY_PROV_INFO) + (container.size() + 1 + provider.size() + 1) * sizeof(WCHAR);
    // A null buffer is a size query. A buffer that is too small gets the needed size back along
    // with ERROR_MORE_DATA.
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = static_cast<DWORD>(size);
        return failed<BOOL>(ERROR_MORE_DATA, FALSE);
    }
    auto* bytes = static_cast<BYTE*>(pvData);
    auto* strings = reinterpret_cast<WCHAR*>(bytes + sizeof(CRYPT_KEY_PROV_INFO));
    // Writes each string with its terminator right after the previous one and returns its start,
    // so the structure's pointers point inside the caller's buffer.
    auto put = [&](std::wstring_view text) {
        WCHAR* start = strings;
        for (WCHAR unit : text) *strings++ = unit;
        *strings++ = 0;
        return start;
    };
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = put(container);
    info.pwszProvName = put(provider);
    // A legacy RSA container reports PROV_RSA_AES and AT_KEYEXCHANGE; a key-storage key reports 0
    // for both.
    info.dwProvType = rsa ? PROV_RSA_AES : 0;
    info.dwKeySpec = rsa ? AT_KEYEXCHANGE : 0;
    std::memcpy(bytes, &info, sizeof info);
    *pcbData = static_cast<DWORD>(size);
    return TRUE;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (auto code = agente::platform::detail::injected_failure("CertFreeCertificateContext")) {
        return failed<BOOL>(*code, FALSE);
    }
    // A null context counts as success. An unregistered pointer fails without being deleted.
    if (pCertContext == nullptr) return TRUE;
    auto* context = reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(pCertContext));
    if (!contexts().remove(context)) return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    delete context;
    return TRUE;
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (auto code = agente::platform::detail::injected_failure("CertCloseStore")) {
        return failed<BOOL>(*code, FALSE);
    }
    // The flags argument is ignored, and a null handle counts as success.
    if (hCertStore == nullptr) return TRUE;
    auto* handle = static_cast<StoreHandle*>(hCertStore);
    if (!stores().remove(handle)) return failed<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    delete handle;  // contexts still out keep the store's certificates alive, as on Windows
    return TRUE;
}

BOOL WINAPI
CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void*,
                                  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                  DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey) {
    if (auto code =
            agente::platform::detail::injected_failure("CryptAcquireCertificatePrivateKey")) {
        return failed<BOOL>(*code, FALSE);
    }
    auto* context = reinterpret_cast<const Context*>(pCert);
    if (!contexts().contains(context) || phCryptProvOrNCryptKey == nullptr) {
        return failed<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    Entry& entry = entry_of(*context);
    switch (key_kind(entry)) {
        case KeyKind::none:
            return failed<BOOL>(static_cast<DWORD>(CRYPT_E_NOT_FOUND), FALSE);
        case KeyKind::ec:  // the stand-in's key storage provider signs with RSA keys only
            return failed<BOOL>(static_cast<DWORD>(NTE_BAD_PROV_TYPE), FALSE);
        case KeyKind::rsa:
            break;
    }
    // A CNG key has no legacy provider handle: only a caller that accepts NCrypt handles gets it.
    if (entry.key_storage && !(dwFlags & CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG)) {
        return failed<BOOL>(static_cast<DWORD>(NTE_BAD_PROV_TYPE), FALSE);
    }
    // When keys are kept by the context, the handle is recorded there and freed with it, and the
    // caller is told not to free it. Otherwise the caller owns the handle.
    const bool kept = keys_kept_by_context();
    auto* owner = const_cast<Context*>(context);
    // Adds a reference before wrapping the same key in a second Pkey, so the handle and the Entry
    // each hold one.
    EVP_PKEY_up_ref(entry.key.get());
    if (entry.key_storage) {
        auto* key = new NcryptKey{Pkey(entry.key.get()), kept};
        ncrypt_keys().add(key);
        if (kept) owner->kept_ncrypt_keys.push_back(key);
        *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV_OR_NCRYPT_KEY_HANDLE>(key);
        if (pdwKeySpec) *pdwKeySpec = CERT_NCRYPT_KEY_SPEC;
    } else {
        auto* provider = new Provider{Pkey(entry.key.get()), AT_KEYEXCHANGE, kept};
        providers().add(provider);
        if (kept) owner->kept_providers.push_back(provider);
        *phCryptProvOrNCryptKey = reinterpret_cast<HCRYPTPROV_OR_NCRYPT_KEY_HANDLE>(provider);
        if (pdwKeySpec) *pdwKeySpec = AT_KEYEXCHANGE;
    }
    if (pfCallerFreeProvOrNCryptKey) *pfCallerFreeProvOrNCryptKey = kept ? FALSE : TRUE;
    return TRUE;
}
