#pragma once

// Writing to and removing from the store folder: one NAME.cer per certificate, its private key
// in NAME.key (PEM PKCS#8, readable by its owner only).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "utils/result.hpp"

namespace agente::cli {

// The store folder of the current user ($XDG_DATA_HOME/agente-pki/store/MY).
Result<std::filesystem::path> store_folder();

// The entry name of a certificate: its common name reduced to letters, digits and '_' (accents
// dropped), then '-' and the last eight digits of its serial text.
std::string entry_name(std::string_view common_name, std::string_view serial);

struct AddedEntry {
    std::string name;
    bool already_present = false;  // the same certificate was there already; nothing written
};

// Adds the certificate and its key under a name no entry holds, creating the folder (mode 0700)
// when missing. Each file is written under a temporary name in the folder, the key created with
// mode 0600, and put in place without replacing anything; on failure nothing new is left.
Result<AddedEntry> add_to_store(const std::filesystem::path& folder, const X509* certificate,
                                EVP_PKEY* key);

// Removes the entries whose certificate has the serial text `serial` (compared as the agent
// compares serials), returning their names. A serial held by several entries removes none.
Result<std::vector<std::string>> remove_from_store(const std::filesystem::path& folder,
                                                   std::string_view serial);

}  // namespace agente::cli
