// A PKCS#11 module for tests whose answers are set by a text file next to it (<module>.conf),
// read on every call so a test can change them between calls, and which appends the name of
// every call it receives to <module>.log. Like a real module it refuses a second C_Initialize
// before C_Finalize. Lines of the .conf:
//   fail <Function> <hex rv>   the function returns rv
//   null <Function>            the function-list entry is NULL
//   slots <n>                  slots with a token (default 1; 0 is a token pulled out)
//   grow                       one more slot shows up between the count and the fill calls
//   protected                  the token has its own PIN pad
//   flags <hex>                more token flags (CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED, ...)
//   serial <text>              the token's serial number (another token in the same slot)
//   objects <n>                objects each search finds (default 1)
// Two optional files beside it make a token that really signs: <module>.der, a certificate that
// every object gives as its CKA_VALUE, and <module>.key, the PEM private key C_Sign then uses.
#ifdef _WIN32
#include "platform/windows.hpp"
#define FAKE_MODULE_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define FAKE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "assinatura/token/pkcs11.hpp"

namespace {

// The file this module was loaded from (a wide path on Windows, where it may hold any character).
std::filesystem::path own_path() {
#ifdef _WIN32
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&own_path), &self);
    std::wstring name(32768, L'\0');
    name.resize(GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size())));
    return name;
#else
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&own_path), &info);
    return info.dli_fname ? info.dli_fname : "";
#endif
}

std::filesystem::path beside_module(const char* extension) {
    auto path = own_path();
    path += extension;
    return path;
}

struct Behaviour {
    std::string text;
    bool has(const std::string& line) const {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l == line) return true;
        return false;
    }
    CK_RV failure(const char* function) const {
        std::istringstream in(text);
        for (std::string word, name; in >> word;) {
            if (word == "fail" && in >> name) {
                std::string hex;
                in >> hex;
                if (name == function) return std::stoul(hex, nullptr, 16);
            }
        }
        return CKR_OK;
    }
    unsigned long number(const char* key, unsigned long fallback) const {
        std::istringstream in(text);
        for (std::string word; in >> word;)
            if (word == key) {
                unsigned long n = fallback;
                in >> n;
                return n;
            }
        return fallback;
    }
};

std::string beside_file(const char* extension) {
    std::ifstream in(beside_module(extension), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Behaviour behaviour() {
    std::ifstream in(beside_module(".conf"));
    std::stringstream text;
    text << in.rdbuf();
    return {text.str()};
}

void log(const std::string& line) {
    std::ofstream(beside_module(".log"), std::ios::app | std::ios::binary) << line << '\n';
}

#define ENTER(name) \
    log(#name);     \
    if (CK_RV rv = behaviour().failure(#name); rv != CKR_OK) return rv

// As a real module: initialised once until finalised, and no slot list before that.
bool initialized = false;

CK_RV initialize(CK_VOID_PTR p) {
    ENTER(Initialize);
    auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(p);
    if (!args || args->CreateMutex || args->DestroyMutex || args->LockMutex || args->UnlockMutex ||
        args->flags != CKF_OS_LOCKING_OK || args->pReserved)
        return CKR_ARGUMENTS_BAD;
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    initialized = true;
    return CKR_OK;
}
CK_RV finalize(CK_VOID_PTR reserved) {
    ENTER(Finalize);
    if (reserved) return CKR_ARGUMENTS_BAD;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = false;
    return CKR_OK;
}
CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    ENTER(GetSlotList);
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (present != CK_TRUE) return CKR_ARGUMENTS_BAD;
    auto b = behaviour();
    CK_ULONG n = b.number("slots", 1);
    if (!list) {
        *count = n;
        return CKR_OK;
    }
    if (b.has("grow")) ++n;
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) list[i] = 10 + i;
    *count = n;
    return CKR_OK;
}
CK_RV get_token_info(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    ENTER(GetTokenInfo);
    std::memset(info, 0, sizeof *info);
    info->flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED;
    auto b = behaviour();
    if (b.has("protected")) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    std::istringstream in(b.text);
    for (std::string word, value; in >> word;) {
        if (word == "flags" && in >> value) info->flags |= std::stoul(value, nullptr, 16);
        if (word == "serial" && in >> value)
            std::memcpy(info->serialNumber, value.data(),
                        std::min(value.size(), sizeof info->serialNumber));
    }
    return CKR_OK;
}
CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR h) {
    ENTER(OpenSession);
    // Read-write for a signing run, read-only for a listing.
    if (slot < 10 || (flags != 6 && flags != CKF_SERIAL_SESSION) || application || notify)
        return CKR_ARGUMENTS_BAD;
    *h = 77;
    return CKR_OK;
}
CK_RV close_session(CK_SESSION_HANDLE) {
    ENTER(CloseSession);
    return CKR_OK;
}
CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (session != 77 || user != CKU_USER) return CKR_ARGUMENTS_BAD;
    log(pin ? "Login " + std::string(reinterpret_cast<char*>(pin), length) : "Login NULL");
    if (CK_RV rv = behaviour().failure("Login"); rv != CKR_OK) return rv;
    return CKR_OK;
}
CK_RV logout(CK_SESSION_HANDLE) {
    ENTER(Logout);
    return CKR_OK;
}
int found_so_far = 0;
CK_RV find_objects_init(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    ENTER(FindObjectsInit);
    if (n != 1 || t[0].type != CKA_CLASS || t[0].ulValueLen != sizeof(CK_OBJECT_CLASS))
        return CKR_ARGUMENTS_BAD;
    found_so_far = 0;
    return CKR_OK;
}
CK_RV find_objects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room, CK_ULONG_PTR n) {
    ENTER(FindObjects);
    if (room != 10) return CKR_ARGUMENTS_BAD;
    *n = 0;
    int total = static_cast<int>(behaviour().number("objects", 1));
    while (found_so_far < total && *n < room) objects[(*n)++] = 1000 + found_so_far++;
    return CKR_OK;
}
CK_RV find_objects_final(CK_SESSION_HANDLE) {
    ENTER(FindObjectsFinal);
    return CKR_OK;
}
CK_RV get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    ENTER(GetAttributeValue);
    const std::string certificate = beside_file(".der");
    for (CK_ULONG i = 0; i < n; ++i) {
        std::string value;
        if (t[i].type == CKA_ID)
            value = "\x01\x02";
        else if (t[i].type == CKA_VALUE && !certificate.empty())
            value = certificate;
        else
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (t[i].pValue && t[i].ulValueLen < value.size()) return CKR_BUFFER_TOO_SMALL;
        if (t[i].pValue) std::memcpy(t[i].pValue, value.data(), value.size());
        t[i].ulValueLen = value.size();
    }
    return CKR_OK;
}
CK_RV sign_init(CK_SESSION_HANDLE, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE) {
    ENTER(SignInit);
    if (m->mechanism != CKM_RSA_PKCS || m->pParameter || m->ulParameterLen)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}
// CKM_RSA_PKCS with the key of a PEM text: PKCS #1 v1.5 padding of the DigestInfo as given.
CK_RV sign_with_key(const std::string& pem, CK_BYTE_PTR data, CK_ULONG data_length, CK_BYTE_PTR out,
                    CK_ULONG_PTR length) {
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    if (!key) return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_FUNCTION_FAILED;
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    if (!out) {
        *length = size;
        rv = CKR_OK;
    } else if (*length < size) {
        *length = size;
        rv = CKR_BUFFER_TOO_SMALL;
    } else if (EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr)) {
        if (EVP_PKEY_sign_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_sign(context, out, &size, data, data_length) == 1) {
            *length = size;
            rv = CKR_OK;
        }
        EVP_PKEY_CTX_free(context);
    }
    EVP_PKEY_free(key);
    return rv;
}
CK_RV sign(CK_SESSION_HANDLE, CK_BYTE_PTR data, CK_ULONG data_length, CK_BYTE_PTR out,
           CK_ULONG_PTR length) {
    ENTER(Sign);
    // The DigestInfo of SHA-256: the 19-byte prefix and the 32 digest bytes.
    if (data_length != 51 || std::memcmp(data,
                                         "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65"
                                         "\x03\x04\x02\x01\x05\x00\x04\x20",
                                         19) != 0)
        return CKR_ARGUMENTS_BAD;
    const std::string pem = beside_file(".key");
    if (pem.empty()) {
        if (out) std::memset(out, 0xAB, 4);
        *length = 4;
        return CKR_OK;
    }
    return sign_with_key(pem, data, data_length, out, length);
}

CK_FUNCTION_LIST function_list;

}  // namespace

extern "C" FAKE_MODULE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    ENTER(GetFunctionList);
    auto b = behaviour();
    function_list = CK_FUNCTION_LIST{};
    function_list.version = {2, 40};
    auto set = [&b](auto& entry, auto function, const char* name) {
        entry = b.has(std::string("null ") + name) ? nullptr : function;
    };
    set(function_list.C_Initialize, initialize, "Initialize");
    set(function_list.C_Finalize, finalize, "Finalize");
    set(function_list.C_GetSlotList, get_slot_list, "GetSlotList");
    set(function_list.C_GetTokenInfo, get_token_info, "GetTokenInfo");
    set(function_list.C_OpenSession, open_session, "OpenSession");
    set(function_list.C_CloseSession, close_session, "CloseSession");
    set(function_list.C_Login, login, "Login");
    set(function_list.C_Logout, logout, "Logout");
    set(function_list.C_FindObjectsInit, find_objects_init, "FindObjectsInit");
    set(function_list.C_FindObjects, find_objects, "FindObjects");
    set(function_list.C_FindObjectsFinal, find_objects_final, "FindObjectsFinal");
    set(function_list.C_GetAttributeValue, get_attribute_value, "GetAttributeValue");
    set(function_list.C_SignInit, sign_init, "SignInit");
    set(function_list.C_Sign, sign, "Sign");
    *list = &function_list;
    return CKR_OK;
}
