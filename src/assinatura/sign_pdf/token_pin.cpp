#include "assinatura/sign_pdf/token_pin.hpp"

#include <mutex>
#include <string>

#include "assinatura/sign_pdf/token_pin_cache.hpp"
#include "assinatura/token/token_operations.hpp"
#include "settings/protected_pin.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// A page may read the answer: it names the settings file without its path, which would tell the
// user's name. The agent's console gets the path.
std::unexpected<std::string> settings_failure(std::string text) {
    trace("Arquivo de configuração do agente: " + settings::settings_file_path());
    return fail(std::move(text));
}

bool is_pin_refusal(CK_RV rv) {
    return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_LOCKED;
}

}  // namespace

Result<TokenPin> token_pin_copy(const settings::Settings& settings) {
    auto& cache = token_pin_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.pin && cache.stamp == settings.stamp) return TokenPin(*cache.pin);

    // Not read yet, changed, or not usable before: take it now. Only a PIN that was read is kept,
    // so a user who fixes the file does not have to restart the agent.
    cache.pin.reset();
    cache.refused = false;
    if (!settings.token_pin) return TokenPin();
    if (!settings.private_to_user)
        return settings_failure(
            "O arquivo de configuração do agente pode ser lido por outros usuários; o token_pin "
            "dele não será usado. Restrinja o acesso a ele com: chmod 600");
    auto clear = settings::unprotect_token_pin(settings.token_pin->view());
    if (!clear) return settings_failure(std::move(clear.error()));
    cache.pin = std::move(*clear);
    cache.stamp = settings.stamp;
    return TokenPin(*cache.pin);
}

Result<void> login_with_token_pin(TokenSession& session, const TokenPin& pin) {
    auto& cache = token_pin_cache();
    if (pin) {
        bool refused = false;
        {
            std::lock_guard lock(cache.mutex);
            refused = cache.refused;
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
        std::lock_guard lock(cache.mutex);
        cache.refused = true;
    }
    return login;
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
