/*
 * Reads, writes and parses the file of per-origin site decisions kept in the settings folder.
 * read_sites_file reads through the settings file reader, drops the whole file unless the user
 * owns it and no one else can write it, then hands the text to parse_sites. write_sites_file turns
 * the decisions into text with format_sites and hands it to the settings file replacement.
 * Formatting writes "origin word date" lines, and parsing reads them back keeping one decision per
 * normalized origin.
 */
#include "assinatura/consent/sites_file.hpp"

#include "settings/settings_file.hpp"
#include "utils/origin.hpp"
#include "utils/text.hpp"
#include "utils/trace.hpp"
#include "utils/utc_time.hpp"

namespace agente {

std::string sites_file_path() {
    return settings::settings_folder_file("sites");
}

settings::FileStamp sites_file_stamp(const std::string& path) {
    return settings::settings_file_stamp(path);
}

std::vector<SiteDecision> read_sites_file(const std::string& path) {
    const settings::FileRead file = settings::read_settings_file(path);
    // Any state other than read, such as a missing file, yields no decisions, just as an empty
    // file would.
    if (file.state != settings::FileState::read) return {};
    if (file.writable_by_others || !file.owned_by_user) {
        // Someone else could have allowed a site in the user's name.
        trace("Decisões de sites ignoradas: o arquivo " + path +
              " pode ser alterado por outros usuários. Restrinja o acesso com: chmod 600 " + path);
        return {};
    }
    return parse_sites(file.text.view());
}

Result<void> write_sites_file(const std::string& path, const std::vector<SiteDecision>& decisions) {
    return settings::replace_settings_file(path, format_sites(decisions));
}

std::string format_sites(const std::vector<SiteDecision>& decisions) {
    std::string text;
    for (const auto& d : decisions)
        text.append(d.origin)
            .append(" ")
            .append(d.allowed ? ALLOWED_WORD : BLOCKED_WORD)
            .append(" ")
            .append(d.date)
            .append("\n");
    return text;
}

std::vector<SiteDecision> parse_sites(std::string_view text) {
    std::vector<SiteDecision> decisions;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim_ascii_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto first = line.find(' ');
        // A line with no space has no word after the origin and is skipped.
        if (first == std::string_view::npos) continue;
        auto origin = normalize_origin(line.substr(0, first));
        std::string_view rest = trim_ascii_blanks(line.substr(first + 1));
        auto second = rest.find(' ');
        std::string_view word = rest.substr(0, second);
        // The date is optional: "O permitido" with nothing after it gives an empty date.
        std::string_view date = second == std::string_view::npos
                                    ? std::string_view{}
                                    : trim_ascii_blanks(rest.substr(second + 1));
        // A line is skipped when its origin does not normalize or its word is neither of the two
        // known ones.
        if (!origin || (word != ALLOWED_WORD && word != BLOCKED_WORD)) continue;
        // One decision per origin: the last line wins.
        std::erase_if(decisions, [&](const SiteDecision& d) { return d.origin == *origin; });
        decisions.push_back({std::move(*origin), word == ALLOWED_WORD, std::string(date)});
    }
    return decisions;
}

std::string decision_date_now() {
    return utc_text(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace agente
