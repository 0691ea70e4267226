/*
 * Declares, with their Windows values, the CryptoAPI and CNG names, types and constants the back
 * ends use, for builds off Windows. Handles are pointer-sized integers or void pointers, so an
 * implementation converts its own objects to and from them, as ncrypt.cpp does with NcryptKey. A
 * certificate context comes from a store, and its key provider property leads to the private key.
 * That key is either a legacy provider used with the hash calls, or an NCrypt key passed to
 * NCryptSignHash.
 */
#pragma once

#include "platform/win_types.hpp"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef unsigned int ALG_ID;

// A byte range: cbData counts the bytes at pbData.
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CERT_NAME_BLOB, CRYPT_DATA_BLOB;

// Only the members the back ends read are declared; the serial blob is least significant octet
// first and keeps DER's sign octet, as CryptoAPI stores it.
typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
} CERT_INFO, *PCERT_INFO;

// One certificate of a store: pbCertEncoded holds cbCertEncoded bytes of its encoding, and
// hCertStore is the store it came from.
typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
// Contexts are handed out read-only; CertFreeCertificateContext releases them.
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM, *PCRYPT_KEY_PROV_PARAM;

// The layout of the CERT_KEY_PROV_INFO_PROP_ID property: where the certificate's private key is
// kept and, in dwKeySpec, AT_KEYEXCHANGE or AT_SIGNATURE.
typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
#define PROV_RSA_AES 24
#define CALG_SHA_256 0x0000800c
#define HP_HASHVAL 0x0002

// With this flag CryptAcquireCertificatePrivateKey may return an NCrypt key; *pdwKeySpec is then
// CERT_NCRYPT_KEY_SPEC, and the handle goes to NCryptSignHash and NCryptFreeObject.
#define CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG 0x00010000
#define CERT_NCRYPT_KEY_SPEC 0xFFFFFFFF

// HRESULT-style failures. FormatMessageW has text for those in its HRESULT table.
// NTE_INVALID_HANDLE, NTE_INVALID_PARAMETER and NTE_BUFFER_TOO_SMALL, which NCryptSignHash
// returns, are not there, so their text lookup fails.
#define CRYPT_E_NOT_FOUND 0x80092004L
#define NTE_BAD_KEYSET 0x80090016L
#define NTE_BAD_ALGID 0x80090008L
#define NTE_BAD_HASH 0x80090002L
#define NTE_BAD_SIGNATURE 0x80090006L
#define NTE_BAD_KEY 0x80090003L
#define NTE_BAD_PROV_TYPE 0x80090014L
#define NTE_PROV_TYPE_NOT_DEF 0x80090017L
#define NTE_BAD_UID 0x80090001L
#define NTE_BAD_LEN 0x80090004L
#define NTE_NO_MEMORY 0x8009000EL
#define NTE_INVALID_HANDLE 0x80090026L
#define NTE_INVALID_PARAMETER 0x80090027L
#define NTE_BUFFER_TOO_SMALL 0x80090028L
#define SCARD_W_CANCELLED_BY_USER 0x8010006EL

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext);
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              void* pvData, DWORD* pcbData);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// pfCallerFreeProvOrNCryptKey tells whether the caller must release the handle; when the context
// keeps the handle, NCryptFreeObject refuses it.
BOOL WINAPI
CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                  DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// A hash is created on a provider and filled by CryptHashData, or given a finished value by
// CryptSetHashParam with HP_HASHVAL. It is then signed and destroyed.
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL WINAPI CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL WINAPI CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
BOOL WINAPI CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                           BYTE* pbSignature, DWORD* pdwSigLen);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);

// CNG: keys held by a key storage provider.
typedef LONG SECURITY_STATUS;
// NCrypt handles are integers carrying an object's address; ncrypt.cpp checks that address against
// its key table.
typedef ULONG_PTR NCRYPT_HANDLE;
typedef ULONG_PTR NCRYPT_KEY_HANDLE;
// NCryptSignHash requires pszAlgId to equal BCRYPT_SHA256_ALGORITHM and dwFlags to be
// BCRYPT_PAD_PKCS1.
typedef struct _BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;
#define BCRYPT_PAD_PKCS1 0x00000002
#define BCRYPT_SHA256_ALGORITHM L"SHA256"

SECURITY_STATUS WINAPI NCryptSignHash(NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, PBYTE pbHashValue,
                                      DWORD cbHashValue, PBYTE pbSignature, DWORD cbSignature,
                                      DWORD* pcbResult, DWORD dwFlags);
SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE hObject);
