/*
 * Turns the settings file's text into one Settings value. for_each_setting cuts the text into
 * trimmed key and value pairs, and parse_settings hands each pair to the KEYS row of that name.
 * Each row writes its own member, so a later line overwrites an earlier one, except for the list
 * keys, which append. load_settings_file reads the file once, parses it and adds the file's state,
 * stamp and permission facts to the result.
 */
#include "settings/settings.hpp"

#include <charconv>

#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente::settings {
namespace {

constexpr std::uint64_t MAX_CONSENT_TIMEOUT_SECONDS = 3600;

// A whole decimal number in [minimum, maximum], or nothing.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t minimum,
                                          std::uint64_t maximum) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes no sign or blanks and must consume the whole text: "60s" stops at 's' and
    // "99999999999999999999" overflows, so both give nothing.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return {};
    if (value < minimum || value > maximum) return {};
    return value;
}

void ignored(std::string_view key, std::string_view value, std::string_view expected) {
    trace("Configuração " + std::string(key) + " ignorada: \"" + std::string(value) + "\" não é " +
          std::string(expected));
}

// One row per key: how its value goes into the settings. A key that may repeat appends; any
// other is set by its last line.
struct Key {
    std::string_view name;
    // The rows are capture-free lambdas, which convert to plain function pointers, so the table
    // can be constexpr.
    void (*read)(Settings&, std::string_view name, std::string_view value);
};

constexpr Key KEYS[] = {
    {"pkcs11_module",
     [](Settings& s, std::string_view, std::string_view value) {
         // An empty pkcs11_module line adds nothing and keeps the earlier modules, unlike the
         // single-valued keys, where an empty value clears.
         if (!value.empty()) s.pkcs11_modules.emplace_back(value);
     }},
    {"icp_brasil_policy",
     [](Settings& s, std::string_view, std::string_view value) {
         s.icp_brasil_policy = value.empty() ? std::nullopt : std::optional<std::string>(value);
     }},
    {"allowed_origin",
     [](Settings& s, std::string_view, std::string_view value) {
         if (!value.empty()) s.allowed_origins.emplace_back(value);
     }},
    {"token_pin",
     [](Settings& s, std::string_view, std::string_view value) {
         if (value.empty())
             s.token_pin.reset();
         else
             s.token_pin.emplace(value);
     }},
    {"site_consent",
     [](Settings& s, std::string_view name, std::string_view value) {
         // Any other value, empty included, is traced and keeps whatever an earlier line set.
         if (value == "ask")
             s.site_consent = SiteConsent::ask;
         else if (value == "off")
             s.site_consent = SiteConsent::off;
         else
             ignored(name, value, "ask nem off");
     }},
    {"consent_timeout_seconds",
     [](Settings& s, std::string_view name, std::string_view value) {
         // "0" and "3601" fall outside 1..3600 and are traced, and the timeout already in place
         // stays.
         if (auto seconds = whole_number(value, 1, MAX_CONSENT_TIMEOUT_SECONDS))
             s.consent_timeout = std::chrono::seconds(*seconds);
         else
             ignored(name, value, "um número de segundos de 1 a 3600");
     }},
    {"pinentry_program",
     [](Settings& s, std::string_view, std::string_view value) {
         s.pinentry_program = value.empty() ? std::nullopt : std::optional<std::string>(value);
     }},
    {"max_pdf_bytes",
     [](Settings& s, std::string_view name, std::string_view value) {
         if (auto bytes = whole_number(value, 1, UINT64_MAX))
             s.max_pdf_bytes = *bytes;
         else
             ignored(name, value, "um número de bytes");
     }},
};

// Calls visit(key, value) for each "key = value" line; '#' starts a comment line.
template <class Visit>
void for_each_setting(std::string_view text, Visit visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_ascii_blanks(text.substr(0, end));
        // With no final newline, the last line runs to the end of the text and the loop stops
        // after it.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Only the first '=' splits the line: "a = b = c" gives key "a" and value "b = c", and
        // "token_pin =" gives an empty value, which clears that key.
        visit(trim_ascii_blanks(line.substr(0, equals)),
              trim_ascii_blanks(line.substr(equals + 1)));
    }
}

}  // namespace

Settings parse_settings(std::string_view text) {
    Settings settings;
    for_each_setting(text, [&](std::string_view name, std::string_view value) {
        // Key names match exactly, case included; a name with no row is dropped without a trace.
        for (const Key& key : KEYS)
            if (key.name == name) key.read(settings, name, value);
    });
    return settings;
}

Settings load_settings_file(const std::string& path) {
    const FileRead file = read_settings_file(path);
    // Only an oversized file is traced here; the other states reach the caller through file_state.
    if (file.state == FileState::too_large)
        trace("Arquivo de configuração do agente ignorado: maior que 1 MiB (" + path + ")");
    Settings settings = parse_settings(file.text.view());
    settings.file_state = file.state;
    settings.stamp = file.stamp;
    settings.private_to_user = file.private_to_user;
    settings.writable_by_others = file.writable_by_others;
    return settings;
}

Settings load_settings() {
    return load_settings_file(settings_file_path());
}

}  // namespace agente::settings
