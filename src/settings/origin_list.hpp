#pragma once

// The `allowed_origin` list in force, kept from the settings file so that it never fails open:
// once a list was in force, a file that is missing, unreadable, not a regular file or being
// rewritten keeps the last good list.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_file.hpp"

namespace agente::settings {

struct Settings;

// How long a readable file without `allowed_origin` lines must stay unchanged before it ends the
// list in force: an editor or sync tool that empties the file and writes it again is done by
// then.
inline constexpr std::chrono::seconds ORIGIN_LIST_SETTLE_TIME{5};

// One for the process, shared by the workers (thread-safe). The file's state decides:
// - a readable file with `allowed_origin` lines: its list, at once;
// - a readable file without them: no list when none was in force; otherwise the list in force
//   is kept until that file has stayed unchanged for ORIGIN_LIST_SETTLE_TIME, then ended;
// - a removed file: the list in force is kept until the agent restarts (or a file comes back);
// - a file that cannot be read (unreadable, not regular, over 1 MiB): the list in force is kept.
// Each keep and each end is traced once.
class OriginList {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit OriginList(std::string path, Clock clock = &std::chrono::steady_clock::now);

    // Looks at the file (its stamp; the whole file only when that changed) and the time, and
    // returns the version of the list in force: it changes whenever the list does.
    std::uint64_t refresh();

    // The list in force: empty when none is, and every origin is served.
    std::vector<std::string> origins() const;

    // The settings of the file's last read, for the other keys the running agent watches (site
    // consent): the file is read once per change. The same value until the file changes again;
    // `token_pin` is left out (its reader takes it from the file when it signs).
    std::shared_ptr<const Settings> settings() const;

  private:
    void take(Settings settings);
    void apply(const Settings& settings);
    void keep(const std::string& why);

    const std::string path_;
    const Clock clock_;
    mutable std::mutex mutex_;
    FileStamp seen_;         // the stamp of the file's last read
    bool in_force_ = false;  // a list from the file is in force
    std::vector<std::string> origins_;
    std::shared_ptr<const Settings> settings_;
    std::uint64_t version_ = 0;
    std::string kept_because_;  // the last reason the list was kept, traced once
    // A readable file without lines while a list is in force: its stamp and when it was seen.
    std::optional<std::pair<FileStamp, std::chrono::steady_clock::time_point>> settling_;
};

}  // namespace agente::settings
