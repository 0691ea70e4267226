#pragma once

// The user's settings, read once into one value by one loader; the code that uses a setting never
// reads the file itself. A new key is a member here and a row in settings.cpp's key table.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_file.hpp"
#include "utils/secret_text.hpp"

namespace agente::settings {

// Whether pages need the user's decision before they reach a certificate (`site_consent`).
enum class SiteConsent { ask, off };

inline constexpr std::chrono::seconds DEFAULT_CONSENT_TIMEOUT{60};
inline constexpr std::uint64_t DEFAULT_MAX_PDF_BYTES = 104'857'600;

struct Settings {
    // The file as read: whether it was, its stamp and its permissions.
    FileState file_state = FileState::missing;
    FileStamp stamp;
    bool private_to_user = true;
    bool writable_by_others = false;

    // `pkcs11_module` lines in order (may repeat).
    std::vector<std::string> pkcs11_modules;
    // `icp_brasil_policy`, the last line wins; nothing when absent or empty.
    std::optional<std::string> icp_brasil_policy;
    // `allowed_origin` values in order, as written (may repeat).
    std::vector<std::string> allowed_origins;
    // `token_pin` as stored (protected with DPAPI on Windows): the last line wins, an empty
    // value clears it.
    std::optional<SecretText> token_pin;
    // `site_consent = ask|off`; nothing when absent (the agent then chooses).
    std::optional<SiteConsent> site_consent;
    // `consent_timeout_seconds`: how long a consent dialog waits for the user.
    std::chrono::seconds consent_timeout = DEFAULT_CONSENT_TIMEOUT;
    // `pinentry_program`: the program that shows dialogs off Windows.
    std::optional<std::string> pinentry_program;
    // `max_pdf_bytes`: the largest document the raw PDF route takes.
    std::uint64_t max_pdf_bytes = DEFAULT_MAX_PDF_BYTES;
};

// The settings of `text` ("key = value" lines, '#' comment lines); unknown keys and lines
// without '=' are skipped. A value a key cannot take is traced and leaves the default.
Settings parse_settings(std::string_view text);

// The user's settings file read once and parsed; a file that cannot be read gives the defaults
// with its state (a file too large to read is traced).
Settings load_settings();

// The same for the file at `path`.
Settings load_settings_file(const std::string& path);

}  // namespace agente::settings
