#pragma once

// The Windows API surface the back ends call. On Windows this is the real API, and this header is
// the one place that includes it; elsewhere our own declarations of the same names, types and
// constants, implemented in this folder.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
// Also keeps <winsock.h> out, which would clash with Asio's <winsock2.h>.
#define WIN32_LEAN_AND_MEAN
#endif
// <windows.h> first: <wincrypt.h> and <ncrypt.h> rely on its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
// clang-format on
// <wincrypt.h> defines these names as macros for its own constants; OpenSSL uses them for types and
// undefines them only when it is read second. Undefined here, the includes may come in any order.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_SIGNER_INFO
#undef PKCS7_ISSUER_AND_SERIAL
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#else
#include "platform/win_crypt.hpp"
#include "platform/win_kernel.hpp"
#include "platform/win_types.hpp"
#include "platform/win_user.hpp"
#endif
