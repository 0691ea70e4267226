#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assinatura/token/module_registry.hpp"
#include "assinatura/token/pkcs11.hpp"

namespace agente {

// The certificates of the tokens each module sees, for the listing. A token answers slowly (a
// card command per call; SoftHSM2 reads its files on every call), and a page may list often, so
// a token's certificates are kept while the same token stays in its slot:
// - the slot list is read on every call: a token pulled out is gone from the next listing, and
//   one plugged in is read at once;
// - each slot's token is identified on every call (C_GetTokenInfo: label, maker, model, serial
//   number, public memory): another token in the same slot is read at once;
// - what is kept is read again once it is MAX_AGE old, for a certificate written to a token that
//   stayed plugged in.
// One object for the agent, owned with the module registry; thread-safe.
class TokenCertificateCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Der = std::vector<std::uint8_t>;
    static constexpr std::chrono::seconds MAX_AGE{5};

    explicit TokenCertificateCache(std::shared_ptr<ModuleRegistry> modules,
                                   Clock clock = &std::chrono::steady_clock::now);

    // The public certificates on the tokens the module at `path` sees now, in slot order and then
    // the module's object order. A missing module gives none; a module that fails to load or to
    // list its slots gives none and says why on the trace.
    std::vector<Der> certificates(const std::string& path);

  private:
    struct Kept {
        std::string token;  // the token's identity when read
        std::chrono::steady_clock::time_point read_at;
        std::shared_ptr<const std::vector<Der>> certificates;
    };
    using Slots = std::map<CK_SLOT_ID, Kept>;

    // What the slot's token gave, when it is the same token and was read less than MAX_AGE ago.
    static const Kept* fresh(const Slots& kept, CK_SLOT_ID slot, const std::string& token,
                             std::chrono::steady_clock::time_point now);

    std::shared_ptr<ModuleRegistry> modules_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Slots> kept_;  // by module path; only the slots of the last listing
};

}  // namespace agente
