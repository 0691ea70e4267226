#include "assinatura/sign_pdf/settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#ifdef _WIN32
#include <cstdint>
#include <iterator>

#include "platform/windows.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "assinatura/sign_pdf/protected_pin.hpp"
#include "assinatura/sign_pdf/token_pin_cache.hpp"
#include "assinatura/token/token_operations.hpp"
#include "utils/file_descriptor.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

constexpr std::size_t MAX_SETTINGS_SIZE = 64 * 1024;

struct SettingsFile {
    bool found = false;
    bool private_to_user = true;      // no access for group or others
    bool writable_by_others = false;  // group or others may change it
    SecretText contents;              // may hold the PIN: wiped when dropped
};

SettingsFile read_settings_file(const std::string& path) {
    SettingsFile file;
#ifdef _WIN32
    // Access is governed by the profile folder's ACLs there.
    std::ifstream in(path, std::ios::binary);
    if (!in) return file;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    file.found = true;
    file.contents = SecretText(text.substr(0, MAX_SETTINGS_SIZE));
    OPENSSL_cleanse(text.data(), text.size());
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    FileDescriptor closer(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return file;
    file.found = true;
    file.private_to_user = (info.st_mode & 077) == 0;
    file.writable_by_others = (info.st_mode & 022) != 0;
    // Read into a fixed buffer that is wiped afterwards: no stray copies of the PIN.
    std::vector<char> buffer(MAX_SETTINGS_SIZE);
    std::size_t used = 0;
    while (used < buffer.size()) {
        auto n = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    file.contents = SecretText(std::string_view(buffer.data(), used));
    OPENSSL_cleanse(buffer.data(), buffer.size());
#endif
    return file;
}

// Calls visit(key, value) for each "key = value" line; '#' starts a comment line.
template <class Visit>
void for_each_setting(std::string_view text, Visit visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_ascii_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        visit(trim_ascii_blanks(line.substr(0, equals)),
              trim_ascii_blanks(line.substr(equals + 1)));
    }
}

// What tells one version of the settings file from the next: an edit, a replacement or a
// removal changes it.
SettingsFileStamp stamp_of(const std::string& path) {
    const std::filesystem::path file(path);
    SettingsFileStamp stamp;
#ifdef _WIN32
    // The C runtime's file times have whole seconds there, so two edits within one second would
    // look alike; the system's own have 100 ns steps. Only compared, never read as a time.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return {};
    stamp.size = (std::uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    const auto ticks = (std::int64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                       data.ftLastWriteTime.dwLowDateTime;
    stamp.modified =
        std::filesystem::file_time_type(std::filesystem::file_time_type::duration(ticks));
#else
    std::error_code error;
    stamp.size = std::filesystem::file_size(file, error);
    if (error) return {};
    stamp.modified = std::filesystem::last_write_time(file, error);
    if (error) return {};
#endif
    stamp.exists = true;
    return stamp;
}

// A page may read the answer: it names the settings file without its path, which would tell the
// user's name. The agent's console gets the path.
std::unexpected<std::string> settings_failure(std::string text) {
    trace("Arquivo de configuração do agente: " + settings_file_path());
    return fail(std::move(text));
}

bool is_pin_refusal(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_LOCKED;
}

}  // namespace

SettingsFileStamp settings_file_stamp() {
    return stamp_of(settings_file_path());
}

std::string settings_file_path() {
#ifdef _WIN32
    const char* base = std::getenv("APPDATA");
    std::string dir = base ? base : ".";
    return dir + "\\agente-pki\\agente-pki.conf";
#else
    // XDG: a relative XDG_CONFIG_HOME is ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string dir;
    if (config && config[0] == '/') {
        dir = config;
    } else {
        const char* home = std::getenv("HOME");
        dir = std::string(home ? home : "") + "/.config";
    }
    return dir + "/agente-pki/agente-pki.conf";
#endif
}

std::vector<std::string> configured_pkcs11_modules() {
    const auto path = settings_file_path();
    auto file = read_settings_file(path);
    std::vector<std::string> modules;
    for_each_setting(file.contents.view(), [&](std::string_view key, std::string_view value) {
        if (key == "pkcs11_module" && !value.empty()) modules.emplace_back(value);
    });
    // A module path names code the agent loads and runs: another user who can change the file
    // must not be able to choose it. The built-in candidates are used instead.
    if (!modules.empty() && file.writable_by_others) {
        const std::string line = "Configuração pkcs11_module ignorada: o arquivo " + path +
                                 " pode ser alterado por outros usuários. Restrinja o acesso com: "
                                 "chmod 600 " +
                                 path + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        modules.clear();
    }
    return modules;
}

std::optional<std::string> configured_icp_brasil_policy() {
    auto file = read_settings_file(settings_file_path());
    std::optional<std::string> policy;
    for_each_setting(file.contents.view(), [&](std::string_view key, std::string_view value) {
        if (key == "icp_brasil_policy")
            policy = value.empty() ? std::nullopt : std::optional<std::string>(value);
    });
    return policy;
}

std::vector<std::string> configured_allowed_origins() {
    auto file = read_settings_file(settings_file_path());
    std::vector<std::string> origins;
    for_each_setting(file.contents.view(), [&](std::string_view key, std::string_view value) {
        if (key == "allowed_origin" && !value.empty()) origins.emplace_back(value);
    });
    return origins;
}

Result<TokenPin> token_pin_copy() {
    auto& setting = token_pin_cache();
    std::lock_guard lock(setting.mutex);
    auto path = settings_file_path();
    // Stamped before reading: a change made while reading shows up on the next run.
    const SettingsFileStamp stamp = stamp_of(path);
    if (setting.pin && setting.stamp == stamp) return TokenPin(*setting.pin);

    // Not read yet, changed, or not usable before: read it now. Only a PIN that was read is kept,
    // so a user who fixes the file does not have to restart the agent.
    setting.pin.reset();
    setting.refused = false;
    auto file = read_settings_file(path);
    std::optional<SecretText> pin;
    for_each_setting(file.contents.view(), [&](std::string_view key, std::string_view value) {
        if (key == "token_pin") {
            if (value.empty())
                pin.reset();
            else
                pin.emplace(value);
        }
    });
    if (!pin) return TokenPin();
    if (!file.private_to_user)
        return settings_failure(
            "O arquivo de configuração do agente pode ser lido por outros usuários; o token_pin "
            "dele não será usado. Restrinja o acesso a ele com: chmod 600");
    auto clear = unprotect_token_pin(pin->view());
    if (!clear) return settings_failure(std::move(clear.error()));
    setting.pin = std::move(*clear);
    setting.stamp = stamp;
    return TokenPin(*setting.pin);
}

Result<void> login_with_token_pin(TokenSession& session, const TokenPin& pin) {
    auto& setting = token_pin_cache();
    if (pin) {
        bool refused = false;
        {
            std::lock_guard lock(setting.mutex);
            refused = setting.refused;
        }
        if (refused) return settings_failure(std::string(PIN_REFUSED_TEXT));
    }
    auto info = read_token_info(*session.module(), session.slot());
    if (!pin) {
        if (!info) return fail(std::move(info.error()));
        if (info->flags & CKF_PROTECTED_AUTHENTICATION_PATH)
            return login_token_user(session, std::nullopt);
        return settings_failure(
            "PIN do token não configurado: defina token_pin no arquivo de configuração do agente");
    }
    // A card blocks after a few wrong PINs, and only its issuer can unblock it: the agent never
    // spends the last try, nor tries a blocked PIN. A token that cannot describe itself is still
    // tried (the login says what is wrong); a refusal then stops further tries all the same.
    if (info && (info->flags & CKF_USER_PIN_LOCKED)) return fail(std::string(PIN_LOCKED_TEXT));
    if (info && (info->flags & CKF_USER_PIN_FINAL_TRY))
        return fail(std::string(PIN_FINAL_TRY_TEXT));
    CK_RV rv = CKR_OK;
    auto login = login_token_user(session, pin->view(), &rv);
    if (!login && is_pin_refusal(rv)) {
        std::lock_guard lock(setting.mutex);
        setting.refused = true;
    }
    return login;
}

Result<void> write_token_pin_setting(std::string_view pin) {
    auto stored = protect_token_pin(pin);
    if (!stored) return fail(std::move(stored.error()));
    const std::filesystem::path path = settings_file_path();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);

    // Every line but the token_pin ones, kept as they are; the new setting where the first was.
    auto old = read_settings_file(path.string());
    std::string text;
    bool placed = false;
    std::string_view rest = old.contents.view();
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        auto body = trim_ascii_blanks(line.substr(0, line.find('\n')));
        auto equals = body.find('=');
        const bool is_pin = !body.empty() && body.front() != '#' &&
                            equals != std::string_view::npos &&
                            trim_ascii_blanks(body.substr(0, equals)) == "token_pin";
        if (!is_pin) {
            text.append(line);
            if (line.back() != '\n') text.push_back('\n');
        } else if (!placed) {
            text += "token_pin = " + *stored + "\n";
            placed = true;
        }
    }
    if (!placed) text += "token_pin = " + *stored + "\n";

    // Written beside the file, private before it holds anything, then moved over it.
    const std::filesystem::path temporary = path.string() + ".novo";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc).close();
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        OPENSSL_cleanse(text.data(), text.size());
        if (!out) return fail("Erro ao gravar " + temporary.string());
    }
    std::filesystem::rename(temporary, path, error);
    if (error) return fail("Erro ao gravar " + path.string() + ": " + error.message());
    token_pin_cache().forget();
    return {};
}

TokenPinCache& token_pin_cache() {
    static TokenPinCache cache;
    return cache;
}

void TokenPinCache::forget() {
    std::lock_guard lock(mutex);
    pin.reset();
    stamp = {};
    refused = false;
}

}  // namespace agente
