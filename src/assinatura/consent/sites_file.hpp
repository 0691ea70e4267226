#pragma once

// The user's decisions on sites: the file `sites` beside the settings file, one line per origin,
// "ORIGIN permitido|bloqueado DATE", the origin in the form normalize_origin gives and the date
// in UTC. Private to the user; written whole to a new file that then replaces the old one, so a
// reader never sees half of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_file.hpp"
#include "utils/result.hpp"

namespace agente {

struct SiteDecision {
    std::string origin;
    bool allowed = false;
    std::string date;  // e.g. 2026-12-17T19:58:02Z
    bool operator==(const SiteDecision&) const = default;
};

std::string sites_file_path();

// What tells one version of the file from the next; empty when there is no file.
settings::FileStamp sites_file_stamp(const std::string& path);

// The decisions in the file; none when there is no file, or it is not a regular file of at most
// 1 MiB. A file that someone else owns, or that group or others may change, is not trusted: its
// decisions are ignored (and traced).
std::vector<SiteDecision> read_sites_file(const std::string& path);

// Replaces the file with `decisions` as the settings file is replaced: atomically, never through a
// link, readable and writable by the user only, creating its folder when missing.
Result<void> write_sites_file(const std::string& path, const std::vector<SiteDecision>& decisions);

// The text of the file and back; lines that are not decisions are skipped.
std::string format_sites(const std::vector<SiteDecision>& decisions);
std::vector<SiteDecision> parse_sites(std::string_view text);

// Now, as a decision's date.
std::string decision_date_now();

inline constexpr std::string_view ALLOWED_WORD = "permitido";
inline constexpr std::string_view BLOCKED_WORD = "bloqueado";

}  // namespace agente
