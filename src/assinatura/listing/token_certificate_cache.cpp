#include "assinatura/listing/token_certificate_cache.hpp"

#include "assinatura/token/token_certificates.hpp"
#include "assinatura/token/token_operations.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

// What tells one token from another in a slot, and changes with its public objects where the
// module reports its public memory.
std::string token_identity(const CK_TOKEN_INFO& info) {
    std::string identity;
    auto add = [&identity](const auto& field) {
        identity.append(reinterpret_cast<const char*>(&field), sizeof field);
    };
    add(info.label);
    add(info.manufacturerID);
    add(info.model);
    add(info.serialNumber);
    add(info.ulTotalPublicMemory);
    add(info.ulFreePublicMemory);
    return identity;
}

void trace_not_listed(const std::string& path, const std::string& why) {
    trace("Certificados de token não listados (" + path + "): " + why);
}

}  // namespace

TokenCertificateCache::TokenCertificateCache(std::shared_ptr<ModuleRegistry> modules, Clock clock)
    : modules_(std::move(modules)), clock_(std::move(clock)) {}

const TokenCertificateCache::Kept* TokenCertificateCache::fresh(
    const Slots& kept, CK_SLOT_ID slot, const std::string& token,
    std::chrono::steady_clock::time_point now) {
    auto found = kept.find(slot);
    if (found == kept.end() || found->second.token != token ||
        now - found->second.read_at >= MAX_AGE)
        return nullptr;
    return &found->second;
}

std::vector<TokenCertificateCache::Der> TokenCertificateCache::certificates(
    const std::string& path) {
    auto module = modules_->module(path);
    if (!module) {
        // Most candidate paths name vendors the user does not have: only a real failure is told.
        if (module.error() != MODULE_NOT_FOUND_TEXT) trace_not_listed(path, module.error());
        return {};
    }
    auto slots = list_token_slots(**module);
    if (!slots) {
        trace_not_listed(path, slots.error());
        return {};
    }

    Slots previous;
    {
        std::lock_guard lock(mutex_);
        previous = kept_[path];
    }
    const auto now = clock_();
    std::vector<Der> listed;
    Slots seen;
    for (CK_SLOT_ID slot : *slots) {
        auto info = read_token_info(**module, slot);
        const std::string token = info ? token_identity(*info) : std::string();
        if (const Kept* kept = info ? fresh(previous, slot, token, now) : nullptr) {
            listed.insert(listed.end(), kept->certificates->begin(), kept->certificates->end());
            seen.emplace(slot, *kept);
            continue;
        }
        // A token the module cannot describe is still tried (the session says what it holds),
        // and read again on every listing; so is one whose read failed (pulled out meanwhile).
        if (info && !(info->flags & CKF_TOKEN_INITIALIZED)) continue;
        auto read = read_slot_certificates(*module, slot);
        if (!read) continue;
        listed.insert(listed.end(), read->begin(), read->end());
        if (info)
            seen.emplace(
                slot, Kept{token, now, std::make_shared<const std::vector<Der>>(std::move(*read))});
    }
    {
        std::lock_guard lock(mutex_);
        kept_[path] = std::move(seen);
    }
    return listed;
}

}  // namespace agente
