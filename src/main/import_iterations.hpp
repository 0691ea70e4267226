#pragma once

// The iteration counts of a PKCS#12 file, checked before OpenSSL derives a key with them: a
// hostile file that asks for billions of iterations would keep an import busy forever.
#include <cstdint>
#include <string>

#include <openssl/pkcs12.h>

namespace agente::cli {

// Windows and OpenSSL export with 2,000 to 10,000 iterations; no honest file comes near this.
inline constexpr std::int64_t MAX_PKCS12_ITERATIONS = 1'000'000;

// The MAC's count and the key derivation of every part readable without the password: the
// encrypted safes and the key bags stored in the clear.
bool outer_iterations_within_bound(const PKCS12& file);

// The key bags inside the encrypted safes, whose counts show only once a safe is decrypted (with
// its own count checked already). A safe that does not decrypt with `password` is left for the
// full read to report.
bool inner_iterations_within_bound(const PKCS12& file, const std::string& password);

}  // namespace agente::cli
