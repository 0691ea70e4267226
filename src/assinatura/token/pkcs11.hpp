/*
 * Declares, in C layout, the PKCS#11 types, structures, constants and function-list table the
 * token code calls through. Modules are reached only through the function list they hand back, so
 * these declarations must match the module's binary layout byte for byte. The static_asserts at
 * the end pin the CK_ULONG width on Windows and the position of every function-list entry.
 */
#pragma once

// Our own declarations of the PKCS#11 (v2.40) types, constants and function list that the agent
// uses. Modules built for Windows use a 32-bit CK_ULONG (unsigned long is 32-bit there) and pack
// their structures to 1 byte; elsewhere CK_ULONG is unsigned long with natural alignment.
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// Spelled out on Windows so that every function-pointer type below carries the C calling
// convention the modules are built with.
#define AGENTE_CK_CALL __cdecl
#pragma pack(push, 1)
#else
#define AGENTE_CK_CALL
#endif

extern "C" {

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
// Every handle, count, flag set and return value below is a CK_ULONG, so its width decides the
// layout of every structure. On Windows unsigned long is 32 bits, which the static_assert further
// down checks.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_NOTIFICATION;
typedef void* CK_VOID_PTR;
typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;

#define CK_TRUE 1
#define CK_FALSE 0
// Because CK_ULONG is unsigned long on both platforms, ~0UL is the all-ones CK_ULONG a module
// writes into ulValueLen for an attribute it cannot report. read_object_attributes skips such
// attributes.
#define CK_UNAVAILABLE_INFORMATION (~0UL)

// Two single bytes, so packing changes nothing here. It heads CK_FUNCTION_LIST, which is why
// C_Initialize sits at offset 2 under the Windows 1-byte packing.
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};

// Filled by C_GetTokenInfo. The text fields are fixed-width byte arrays that the standard pads
// with blanks and does not end with a NUL, so they must be read by their array length.
struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
};

// One entry of a template. With pValue null, the module writes only the value's length into
// ulValueLen. Otherwise ulValueLen gives the buffer's room and comes back as the number of bytes
// written; read_object_attributes uses both forms.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

// The sign path passes CKM_RSA_PKCS with no parameter: the pointer is null and the length is 0.
struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM* CK_MECHANISM_PTR;

typedef CK_RV(AGENTE_CK_CALL* CK_CREATEMUTEX)(CK_VOID_PTR* ppMutex);
typedef CK_RV(AGENTE_CK_CALL* CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(AGENTE_CK_CALL* CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(AGENTE_CK_CALL* CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// The argument block of C_Initialize. With the four callbacks null and CKF_OS_LOCKING_OK in flags,
// the standard lets the module lock with the operating system's own primitives. pReserved must
// stay null.
struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
};

typedef CK_RV(AGENTE_CK_CALL* CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                         CK_VOID_PTR pApplication);

struct CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// The entries the agent calls carry their full signatures; the others are only read past, so a
// generic pointer type keeps every entry at its place in the standard's order.
typedef CK_RV(AGENTE_CK_CALL* CK_C_Unused)();
typedef CK_RV(AGENTE_CK_CALL* CK_C_Initialize)(CK_VOID_PTR pInitArgs);
typedef CK_RV(AGENTE_CK_CALL* CK_C_Finalize)(CK_VOID_PTR pReserved);
typedef CK_RV(AGENTE_CK_CALL* CK_C_GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
// With pSlotList null, only *pulCount is set. If the buffer is too small, the module returns
// CKR_BUFFER_TOO_SMALL, which list_token_slots retries on.
typedef CK_RV(AGENTE_CK_CALL* CK_C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                                CK_ULONG_PTR pulCount);
typedef CK_RV(AGENTE_CK_CALL* CK_C_GetTokenInfo)(CK_SLOT_ID slotID, CK_TOKEN_INFO* pInfo);
typedef CK_RV(AGENTE_CK_CALL* CK_C_OpenSession)(CK_SLOT_ID slotID, CK_FLAGS flags,
                                                CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                                CK_SESSION_HANDLE_PTR phSession);
typedef CK_RV(AGENTE_CK_CALL* CK_C_CloseSession)(CK_SESSION_HANDLE hSession);
// pPin may be null with ulPinLen 0 for a token with a protected authentication path. The PIN
// carries no NUL terminator; only its length delimits it.
typedef CK_RV(AGENTE_CK_CALL* CK_C_Login)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                                          CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
typedef CK_RV(AGENTE_CK_CALL* CK_C_Logout)(CK_SESSION_HANDLE hSession);
typedef CK_RV(AGENTE_CK_CALL* CK_C_GetAttributeValue)(CK_SESSION_HANDLE hSession,
                                                      CK_OBJECT_HANDLE hObject,
                                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// A search runs Init, then FindObjects until it yields zero handles, then Final. Only one search
// may be active in a session at a time.
typedef CK_RV(AGENTE_CK_CALL* CK_C_FindObjectsInit)(CK_SESSION_HANDLE hSession,
                                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
typedef CK_RV(AGENTE_CK_CALL* CK_C_FindObjects)(CK_SESSION_HANDLE hSession,
                                                CK_OBJECT_HANDLE_PTR phObject,
                                                CK_ULONG ulMaxObjectCount,
                                                CK_ULONG_PTR pulObjectCount);
typedef CK_RV(AGENTE_CK_CALL* CK_C_FindObjectsFinal)(CK_SESSION_HANDLE hSession);
typedef CK_RV(AGENTE_CK_CALL* CK_C_SignInit)(CK_SESSION_HANDLE hSession,
                                             CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
// With pSignature null, the call only reports the needed length in *pulSignatureLen, and
// sign_digest_info_on_token calls it that way first.
typedef CK_RV(AGENTE_CK_CALL* CK_C_Sign)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                         CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                         CK_ULONG_PTR pulSignatureLen);

// Every entry of the v2.40 list, in the standard's order.
struct CK_FUNCTION_LIST {
    CK_VERSION version;
    CK_C_Initialize C_Initialize;
    CK_C_Finalize C_Finalize;
    CK_C_Unused C_GetInfo;
    CK_C_GetFunctionList C_GetFunctionList;
    CK_C_GetSlotList C_GetSlotList;
    CK_C_Unused C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_Unused C_GetMechanismList;
    CK_C_Unused C_GetMechanismInfo;
    CK_C_Unused C_InitToken;
    CK_C_Unused C_InitPIN;
    CK_C_Unused C_SetPIN;
    CK_C_OpenSession C_OpenSession;
    CK_C_CloseSession C_CloseSession;
    CK_C_Unused C_CloseAllSessions;
    CK_C_Unused C_GetSessionInfo;
    CK_C_Unused C_GetOperationState;
    CK_C_Unused C_SetOperationState;
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_Unused C_CreateObject;
    CK_C_Unused C_CopyObject;
    CK_C_Unused C_DestroyObject;
    CK_C_Unused C_GetObjectSize;
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_Unused C_SetAttributeValue;
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    CK_C_Unused C_EncryptInit;
    CK_C_Unused C_Encrypt;
    CK_C_Unused C_EncryptUpdate;
    CK_C_Unused C_EncryptFinal;
    CK_C_Unused C_DecryptInit;
    CK_C_Unused C_Decrypt;
    CK_C_Unused C_DecryptUpdate;
    CK_C_Unused C_DecryptFinal;
    CK_C_Unused C_DigestInit;
    CK_C_Unused C_Digest;
    CK_C_Unused C_DigestUpdate;
    CK_C_Unused C_DigestKey;
    CK_C_Unused C_DigestFinal;
    CK_C_SignInit C_SignInit;
    CK_C_Sign C_Sign;
    CK_C_Unused C_SignUpdate;
    CK_C_Unused C_SignFinal;
    CK_C_Unused C_SignRecoverInit;
    CK_C_Unused C_SignRecover;
    CK_C_Unused C_VerifyInit;
    CK_C_Unused C_Verify;
    CK_C_Unused C_VerifyUpdate;
    CK_C_Unused C_VerifyFinal;
    CK_C_Unused C_VerifyRecoverInit;
    CK_C_Unused C_VerifyRecover;
    CK_C_Unused C_DigestEncryptUpdate;
    CK_C_Unused C_DecryptDigestUpdate;
    CK_C_Unused C_SignEncryptUpdate;
    CK_C_Unused C_DecryptVerifyUpdate;
    CK_C_Unused C_GenerateKey;
    CK_C_Unused C_GenerateKeyPair;
    CK_C_Unused C_WrapKey;
    CK_C_Unused C_UnwrapKey;
    CK_C_Unused C_DeriveKey;
    CK_C_Unused C_SeedRandom;
    CK_C_Unused C_GenerateRandom;
    CK_C_Unused C_GetFunctionStatus;
    CK_C_Unused C_CancelFunction;
    CK_C_Unused C_WaitForSlotEvent;
};

}  // extern "C"

#ifdef _WIN32
#pragma pack(pop)
// Stops a build whose CK_ULONG would not match the 32-bit fields of the Windows modules, since
// every structure above depends on that width.
static_assert(sizeof(CK_ULONG) == 4, "Windows modules use a 32-bit CK_ULONG");
#endif
// The version, then the 68 entry points one after another.
static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) ==
              offsetof(CK_FUNCTION_LIST, C_Initialize) + 67 * sizeof(void*));

// Return values.
#define CKR_OK 0x00000000UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
// This is the answer C_Initialize gives for a module that another part of the process has already
// set up.
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_VENDOR_DEFINED 0x80000000UL

// Flags.
#define CKF_RW_SESSION 0x00000002UL
// These flags go to three different fields (session flags, CK_C_INITIALIZE_ARGS.flags and
// CK_TOKEN_INFO.flags). That is why equal values, such as CKF_RW_SESSION with CKF_OS_LOCKING_OK,
// or this one with CKF_LOGIN_REQUIRED, never meet.
#define CKF_SERIAL_SESSION 0x00000004UL
#define CKF_OS_LOCKING_OK 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL

// User types, object classes, attributes, mechanisms.
#define CKU_USER 1UL
// Object classes are matched through a CKA_CLASS template, which find_token_objects builds from a
// CK_OBJECT_CLASS value.
#define CKO_DATA 0x00000000UL
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKA_CLASS 0x00000000UL
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_VALUE 0x00000011UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_ID 0x00000102UL
#define CKA_SENSITIVE 0x00000103UL
#define CKA_MODULUS 0x00000120UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
// Raw PKCS #1 v1.5 RSA: the caller supplies the whole DigestInfo and the token adds only the
// padding.
#define CKM_RSA_PKCS 0x00000001UL
