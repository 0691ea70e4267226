#include "assinatura/consent/site_consent.hpp"

#include <algorithm>
#include <cctype>

#include "utils/origin.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr std::string_view NO_SCREEN_REASON =
    "Confirmação de sites desativada: o agente não está na sessão interativa do usuário; "
    "site_consent = ask a exige";
#else
constexpr std::string_view NO_SCREEN_REASON =
    "Confirmação de sites desativada: sem tela gráfica (DISPLAY ou WAYLAND_DISPLAY) ou sem "
    "programa pinentry; site_consent = ask a exige";
#endif

}  // namespace

// The requests of one origin waiting for one decision; `answer` is set when it is taken.
struct SiteConsent::Ticket {
    std::optional<ui::Answer> answer;
};

namespace {

Result<void> result_of(ui::Answer answer) {
    switch (answer) {
        case ui::Answer::accepted:
            return {};
        case ui::Answer::refused:
            return fail(std::string(DENIED_TEXT));
        case ui::Answer::dismissed:
            return fail(std::string(NOT_CONFIRMED_TEXT));
        case ui::Answer::unavailable:
            break;
    }
    return fail(std::string(NO_DIALOG_TEXT));
}

// Text from a certificate, on one line: a control character cannot add lines to the dialog.
std::string one_line(std::string_view text) {
    std::string out(text);
    std::ranges::replace_if(
        out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return out;
}

// A serial as a page sent it, when it is one (hexadecimal digits, of a sensible length): only then
// is it shown, so a page cannot write its own words into the dialog.
bool is_serial_text(std::string_view serial) {
    return !serial.empty() && serial.size() <= 64 && std::ranges::all_of(serial, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

std::string what_is_asked(const SiteAccess& access, const std::optional<std::string>& holder) {
    if (access.purpose == SiteAccess::Purpose::list_certificates) return "ver seus certificados";
    if (holder) return "assinar com o certificado de " + one_line(*holder);
    if (is_serial_text(access.serial))
        return "assinar com o certificado de número de série " + access.serial +
               " (não encontrado no repositório de certificados; pode estar num token)";
    return "assinar com um certificado que não está no repositório de certificados";
}

}  // namespace

ConsentMode consent_mode(const settings::Settings& settings) {
    ConsentMode mode;
    if (settings.site_consent == settings::SiteConsent::off) {
        mode.reason =
            "Confirmação de sites desativada (site_consent = off): nenhum site é consultado";
        return mode;
    }
    std::string configured = settings.pinentry_program.value_or("");
    if (!configured.empty() && settings.writable_by_others) {
        // Another user could name a program of theirs, run as this user: PATH's is used.
        trace(
            "Configuração pinentry_program ignorada: outros usuários podem alterar o arquivo "
            "de configuração");
        configured.clear();
    }
    const auto program = ui::find_dialog_program(configured);
    if (program) mode.dialog_program = *program;
    if (settings.site_consent == settings::SiteConsent::ask) {
        mode.asks = true;
        mode.reason = program && !program->empty()
                          ? "Confirmação de sites ativa: cada site pede a permissão do usuário (" +
                                *program + ")"
                          : "Confirmação de sites ativa (site_consent = ask), mas nenhuma janela "
                            "pode ser mostrada: os pedidos de sites são recusados";
        return mode;
    }
    mode.asks = ui::display_available() && program.has_value();
    mode.reason =
        mode.asks
            ? "Confirmação de sites ativa: cada site pede a permissão do usuário (" + *program + ")"
            : std::string(NO_SCREEN_REASON);
    return mode;
}

SiteConsent::SiteConsent(ConsentSources sources) : sources_(std::move(sources)) {}

std::shared_ptr<const SiteConsent::Current> SiteConsent::current() {
    auto settings = sources_.settings ? sources_.settings() : nullptr;
    std::lock_guard lock(settings_mutex_);
    // A new value only when the file was read again: the program search runs only then.
    if (current_ && (!settings || current_->settings == settings)) return current_;
    if (!settings) settings = std::make_shared<const settings::Settings>();
    auto fresh = std::make_shared<Current>();
    fresh->settings = std::move(settings);
    fresh->mode = consent_mode(*fresh->settings);
    current_ = fresh;
    return fresh;
}

std::optional<bool> SiteConsent::recorded(const std::string& origin) {
    auto stamp = sites_file_stamp(sources_.sites_path);
    if (!sites_read_ || stamp != sites_stamp_) {
        decisions_.clear();
        for (auto& d : read_sites_file(sources_.sites_path)) decisions_[d.origin] = d.allowed;
        sites_stamp_ = std::move(stamp);
        sites_read_ = true;
    }
    auto it = decisions_.find(origin);
    if (it == decisions_.end()) return std::nullopt;
    return it->second;
}

void SiteConsent::remember(const std::string& origin, bool allowed) {
    // Held for this run even should the file not take it, so the user is not asked again.
    decisions_[origin] = allowed;
    auto listed = read_sites_file(sources_.sites_path);
    std::erase_if(listed, [&](const SiteDecision& d) { return d.origin == origin; });
    listed.push_back({origin, allowed, decision_date_now()});
    if (auto written = write_sites_file(sources_.sites_path, listed); !written)
        trace("Decisão do site não gravada: " + written.error());
    for (auto& d : listed) decisions_[d.origin] = d.allowed;
    sites_stamp_ = sites_file_stamp(sources_.sites_path);
}

ui::Confirmation SiteConsent::confirmation_for(const SiteAccess& access) {
    std::optional<std::string> holder;
    if (access.purpose == SiteAccess::Purpose::sign && sources_.holder_name)
        holder = sources_.holder_name(access.serial);
    ui::Confirmation c;
    // The title names the origin too: the window list shows it even when the text is hidden.
    c.title = "Agente PKI: permissão para " + access.origin;
    c.description = "Um site pede acesso ao Agente PKI:\n\n" + access.origin + "\n\nEle quer " +
                    what_is_asked(access, holder) +
                    ".\n\nSe você permitir, de agora em diante este site poderá listar seus "
                    "certificados e pedir assinaturas; cada assinatura com token ainda pede o "
                    "PIN, a menos que um PIN esteja configurado. Se bloquear, os pedidos dele "
                    "serão recusados. As decisões ficam guardadas; para revê-las: agente-pki sites";
    // The underscore marks each button's access key (Alt+P, Alt+B); Enter alone decides nothing.
    c.accept_label = "_Permitir";
    c.refuse_label = "_Bloquear";
    c.dismiss_label = "_Cancelar";
    return c;
}

std::variant<Result<void>, std::string> SiteConsent::settled_by_settings(const SiteAccess& access,
                                                                         const Current& now) {
    if (!now.mode.asks) return Result<void>{};
    auto origin = normalize_origin(access.origin);
    if (!origin) {
        // "null" (a sandboxed page, a local file) or no browser's form: nothing to remember it by.
        trace("Origem sem a forma esquema://host[:porta], não pode ser confirmada: " +
              access.origin);
        return Result<void>(fail(std::string(NOT_CONFIRMED_TEXT)));
    }
    if (sources_.allowed_origins)
        for (const std::string& listed : sources_.allowed_origins())
            if (normalize_origin(listed) == origin) return Result<void>{};
    return std::move(*origin);
}

std::optional<Result<void>> SiteConsent::known(const SiteAccess& access) {
    const auto now = current();
    auto settled = settled_by_settings(access, *now);
    if (auto* answer = std::get_if<Result<void>>(&settled)) return std::move(*answer);
    const std::string& origin = std::get<std::string>(settled);
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return std::nullopt;
    if (auto allowed = recorded(origin))
        return result_of(*allowed ? ui::Answer::accepted : ui::Answer::refused);
    return std::nullopt;
}

Result<void> SiteConsent::decide(const SiteAccess& access) {
    const auto now = current();
    auto settled = settled_by_settings(access, *now);
    if (auto* answer = std::get_if<Result<void>>(&settled)) return std::move(*answer);
    const std::string origin = std::get<std::string>(std::move(settled));
    const auto deadline = Clock::now() + now->settings->consent_timeout;

    std::unique_lock lock(mutex_);
    if (auto allowed = recorded(origin))
        return result_of(*allowed ? ui::Answer::accepted : ui::Answer::refused);
    if (auto it = pending_.find(origin); it != pending_.end()) {
        // Another request of this origin asks already: this one takes the same decision.
        auto ticket = it->second;
        changed_.wait(lock, [&] { return ticket->answer.has_value(); });
        return result_of(*ticket->answer);
    }
    auto ticket = std::make_shared<Ticket>();
    pending_[origin] = ticket;
    ui::Answer answer = ui::Answer::dismissed;  // when its turn does not come in time
    if (changed_.wait_until(lock, deadline, [&] { return !dialog_open_; })) {
        if (auto allowed = recorded(origin)) {
            answer = *allowed ? ui::Answer::accepted : ui::Answer::refused;
        } else {
            dialog_open_ = true;
            lock.unlock();
            answer = ui::Answer::unavailable;
            try {
                if (!now->mode.dialog_program.empty()) {
                    trace("Pedindo ao usuário a permissão do site " + access.origin);
                    answer =
                        sources_.confirm({now->mode.dialog_program, now->settings->consent_timeout},
                                         confirmation_for(access));
                }
            } catch (...) {
                // The slot must be given back whatever happens, or no dialog would ever show.
                trace_caught_exception("janela de permissão do site");
            }
            lock.lock();
            dialog_open_ = false;
            if (answer == ui::Answer::accepted || answer == ui::Answer::refused)
                remember(origin, answer == ui::Answer::accepted);
        }
    }
    ticket->answer = answer;
    pending_.erase(origin);
    changed_.notify_all();
    return result_of(answer);
}

}  // namespace agente
