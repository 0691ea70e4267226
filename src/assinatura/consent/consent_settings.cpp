// A small reader of its own for the consent keys; to be replaced by the one settings value once
// the settings file is read in one place.
#include "assinatura/consent/consent_settings.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include <openssl/crypto.h>

#include "settings/settings_file.hpp"
#include "utils/origin.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

constexpr std::size_t MAX_SETTINGS_SIZE = 64 * 1024;

void apply(ConsentSettings& settings, std::string_view key, std::string_view value) {
    if (key == "site_consent") {
        if (value == "ask")
            settings.mode = ConsentSettings::Mode::ask;
        else if (value == "off")
            settings.mode = ConsentSettings::Mode::off;
        else
            trace("Configuração site_consent ignorada: \"" + std::string(value) +
                  "\" não é ask nem off");
    } else if (key == "consent_timeout_seconds") {
        unsigned seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (ec == std::errc{} && end == value.data() + value.size() && seconds > 0 &&
            std::chrono::seconds(seconds) <= MAX_CONSENT_TIMEOUT)
            settings.timeout = std::chrono::seconds(seconds);
        else
            trace("Configuração consent_timeout_seconds ignorada: \"" + std::string(value) +
                  "\" não é um número de segundos entre 1 e 3600");
    } else if (key == "pinentry_program") {
        settings.dialog_program = value;
    } else if (key == "allowed_origin") {
        if (auto origin = normalize_origin(value)) settings.allowed_origins.push_back(*origin);
    }
}

}  // namespace

ConsentSettings read_consent_settings() {
    ConsentSettings settings;
    std::ifstream in(settings::settings_file_path(), std::ios::binary);
    if (!in) return settings;
    std::string text;
    text.resize(MAX_SETTINGS_SIZE);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = trim_ascii_blanks(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = trim_ascii_blanks(line.substr(0, equals));
        // token_pin is another reader's: its value never passes through here.
        if (key == "token_pin") continue;
        apply(settings, key, trim_ascii_blanks(line.substr(equals + 1)));
    }
    // The file may hold the PIN: no copy of it is left behind.
    OPENSSL_cleanse(text.data(), text.size());
    return settings;
}

}  // namespace agente
