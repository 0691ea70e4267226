#include "settings/pin_writer.hpp"

#include <string>

#include <openssl/crypto.h>

#include "settings/protected_pin.hpp"
#include "settings/settings_file.hpp"
#include "utils/text.hpp"

namespace agente::settings {
namespace {

bool is_pin_line(std::string_view line) {
    auto body = trim_ascii_blanks(line);
    auto equals = body.find('=');
    return !body.empty() && body.front() != '#' && equals != std::string_view::npos &&
           trim_ascii_blanks(body.substr(0, equals)) == "token_pin";
}

// Every line of `old` but the token_pin ones, kept as they are; `setting` where the first was,
// or at the end.
std::string with_pin_setting(std::string_view old, const std::string& setting) {
    std::string text;
    bool placed = false;
    while (!old.empty()) {
        auto end = old.find('\n');
        auto line = old.substr(0, end == std::string_view::npos ? old.size() : end + 1);
        old.remove_prefix(line.size());
        if (!is_pin_line(line.substr(0, line.find('\n')))) {
            text.append(line);
            if (line.back() != '\n') text.push_back('\n');
        } else if (!placed) {
            text += setting;
            placed = true;
        }
    }
    if (!placed) text += setting;
    return text;
}

}  // namespace

Result<void> write_token_pin_setting(std::string_view pin) {
    // The file's values are read without their surrounding blanks: such a PIN would be stored one
    // way and read another.
    if (trim_ascii_blanks(pin).size() != pin.size())
        return fail("PIN com espaços no início ou no fim");
    auto stored = protect_token_pin(pin);
    if (!stored) return fail(std::move(stored.error()));
    const std::string path = settings_file_path();
    const FileRead old = read_settings_file(path);
    // Replacing a file that is there but could not be read would lose its other lines.
    if (old.state != FileState::read && old.state != FileState::missing)
        return fail("o arquivo de configuração " + path +
                    " não pôde ser lido (ilegível, grande demais ou não é um arquivo comum); "
                    "nada foi gravado");
    std::string setting = "token_pin = " + *stored + "\n";
    std::string text = with_pin_setting(old.text.view(), setting);
    auto replaced = replace_settings_file(path, text);
    OPENSSL_cleanse(setting.data(), setting.size());
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(stored->data(), stored->size());
    return replaced;
}

}  // namespace agente::settings
