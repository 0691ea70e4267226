#pragma once

// The user's decision per site: a page's request (one with an Origin) that would list the
// certificates or sign waits for the user to allow its origin, once; the decision, allow or block,
// is remembered in the sites file. Closing the dialog or letting it time out decides nothing and
// refuses that request only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assinatura/consent/sites_file.hpp"
#include "settings/settings.hpp"
#include "ui/dialogs.hpp"
#include "utils/result.hpp"
#include "utils/site_access.hpp"

namespace agente {

inline constexpr std::string_view DENIED_TEXT = "Acesso negado pelo usuário";
inline constexpr std::string_view NOT_CONFIRMED_TEXT = "Acesso não confirmado pelo usuário";
inline constexpr std::string_view NO_DIALOG_TEXT =
    "Não foi possível pedir a confirmação do usuário";

// What the consent needs from the rest of the agent.
struct ConsentSources {
    // The settings in force (`site_consent`, `consent_timeout_seconds`, `pinentry_program`): the
    // same value until the file changes, so the mode is worked out again only then. Without it,
    // the defaults.
    std::function<std::shared_ptr<const settings::Settings>()> settings;
    // The `allowed_origin` list in force, the one the HTTP policy applies (kept while the file is
    // being rewritten or missing), as written.
    std::function<std::vector<std::string>()> allowed_origins;
    std::string sites_path = sites_file_path();
    // The holder name of the certificate a page asks to sign with, when one is found.
    std::function<std::optional<std::string>(const std::string& serial)> holder_name;
    std::function<ui::Answer(const ui::DialogSettings&, const ui::Confirmation&)> confirm =
        &ui::confirm;
};

// The settings as they apply to this process: whether sites are asked, and with which program.
struct ConsentMode {
    bool asks = false;
    std::string dialog_program;  // empty when none was found
    std::string reason;          // why sites are or are not asked, for the start line
};
ConsentMode consent_mode(const settings::Settings& settings);

// Whether a token's PIN is asked in a dialog when no `token_pin` is configured: whenever a dialog
// can reach the user (a display and a program to show it), whatever `site_consent` says of sites,
// and always with `site_consent = ask`, where a dialog that cannot be shown refuses. Without it
// the token run keeps its refusal that asks for `token_pin`.
struct PinDialogMode {
    bool asks = false;
    ui::DialogSettings dialog;  // the program found (empty when none) and the user's time
};
PinDialogMode pin_dialog_mode(const settings::Settings& settings);

// One per process: one dialog at a time. Thread-safe; decide() blocks while the user decides.
class SiteConsent {
  public:
    explicit SiteConsent(ConsentSources sources);

    // Nothing when `access` may go on; else the refusal's text.
    Result<void> decide(const SiteAccess& access);
    // decide()'s answer when it needs no dialog and no wait: the decision is remembered, the
    // origin listed, consent off. Nothing otherwise, or while another thread holds the state.
    std::optional<Result<void>> known(const SiteAccess& access);

  private:
    struct Ticket;
    struct Current {
        std::shared_ptr<const settings::Settings> settings;
        ConsentMode mode;
    };
    std::shared_ptr<const Current> current();
    // The recorded decision for `origin`, reading the file again when it has changed.
    std::optional<bool> recorded(const std::string& origin);
    void remember(const std::string& origin, bool allowed);
    // The answer that needs neither the sites file nor the user (consent off, an origin that
    // cannot be asked about, a listed one), else the origin to look up or ask about.
    std::variant<Result<void>, std::string> settled_by_settings(const SiteAccess& access,
                                                                const Current& now);
    ui::Confirmation confirmation_for(const SiteAccess& access);

    ConsentSources sources_;

    std::mutex settings_mutex_;
    std::shared_ptr<const Current> current_;

    // Under mutex_: the decisions read from the file, the dialog in progress, the requests waiting.
    std::mutex mutex_;
    std::condition_variable changed_;
    settings::FileStamp sites_stamp_;
    std::map<std::string, bool> decisions_;
    bool sites_read_ = false;
    bool dialog_open_ = false;
    std::map<std::string, std::shared_ptr<Ticket>> pending_;  // by origin
};

}  // namespace agente
