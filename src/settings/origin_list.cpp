/*
 * Keeps the allowed_origin list in force across reads of the settings file. The constructor and
 * refresh read the file through take, refresh only when its stamp differs from the last one seen.
 * apply then decides whether the list is replaced, kept, or left to settle, and refresh ends a
 * settling list once ORIGIN_LIST_SETTLE_TIME passes without a change. version_ rises on each
 * replacement or end, and keep traces each new reason once.
 */
#include "settings/origin_list.hpp"

#include <utility>

#include "settings/settings.hpp"
#include "utils/trace.hpp"

namespace agente::settings {
namespace {

// The traced reason for keeping the list when the file cannot be used; empty for a read file,
// which needs none.
std::string unusable_reason(FileState state) {
    switch (state) {
        case FileState::missing:
            return "removido: a lista allowed_origin em vigor continua até o agente reiniciar";
        case FileState::unreadable:
            return "ilegível: a lista allowed_origin em vigor continua";
        case FileState::not_regular:
            return "não é um arquivo comum: a lista allowed_origin em vigor continua";
        case FileState::too_large:
            return "maior que 1 MiB: a lista allowed_origin em vigor continua";
        case FileState::read:
            break;
    }
    return {};
}

}  // namespace

// Reads without the lock: no other thread can reach the object yet.
OriginList::OriginList(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
    take(load_settings_file(path_));
}

std::uint64_t OriginList::refresh() {
    std::lock_guard lock(mutex_);
    if (settings_file_stamp(path_) != seen_) {
        take(load_settings_file(path_));
    } else if (settling_ && clock_() - settling_->second >= ORIGIN_LIST_SETTLE_TIME) {
        trace(
            "Arquivo de configuração do agente sem allowed_origin há 5 segundos: a lista de "
            "origens permitidas terminou, todas as origens são atendidas (" +
            path_ + ")");
        in_force_ = false;
        origins_.clear();
        settling_.reset();
        // Cleared so that a later keep, even for the same reason, is traced again.
        kept_because_.clear();
        ++version_;
    }
    return version_;
}

std::vector<std::string> OriginList::origins() const {
    std::lock_guard lock(mutex_);
    return origins_;
}

std::shared_ptr<const Settings> OriginList::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void OriginList::take(Settings settings) {
    // seen_ follows every read, usable or not, so refresh reads again only once the stamp changes.
    seen_ = settings.stamp;
    apply(settings);
    settings.token_pin.reset();  // not kept for the process's life
    settings_ = std::make_shared<const Settings>(std::move(settings));
}

void OriginList::apply(const Settings& settings) {
    if (settings.file_state == FileState::read && !settings.allowed_origins.empty()) {
        in_force_ = true;
        origins_ = settings.allowed_origins;
        settling_.reset();
        kept_because_.clear();
        ++version_;
        return;
    }
    if (!in_force_) return;  // no list to keep: every origin stays served
    // An unusable file stops any settling timer, so an emptied file that then goes missing keeps
    // the list until a readable file returns.
    if (settings.file_state != FileState::read) {
        settling_.reset();
        keep(unusable_reason(settings.file_state));
        return;
    }
    // Emptied, or written anew and not finished: kept until it has settled.
    settling_.emplace(settings.stamp, clock_());
    keep("sem allowed_origin: a lista em vigor continua até o arquivo ficar 5 segundos sem mudar");
}

void OriginList::keep(const std::string& why) {
    // The same reason twice in a row is not traced again.
    if (why == kept_because_) return;
    kept_because_ = why;
    trace("Arquivo de configuração do agente " + why + " (" + path_ + ")");
}

}  // namespace agente::settings
