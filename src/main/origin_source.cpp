#include "main/origin_source.hpp"

#include <string>

#include "settings/settings.hpp"

namespace agente {
namespace {

// The settings file's stamp as the text the service compares.
std::string settings_file_stamp_text() {
    const settings::FileStamp stamp = settings::settings_file_stamp(settings::settings_file_path());
    if (stamp == settings::FileStamp{}) return {};
    return std::to_string(stamp.device) + "/" + std::to_string(stamp.inode) + "/" +
           std::to_string(stamp.modified) + "/" + std::to_string(stamp.size);
}

std::vector<std::string> settings_file_allowed_origins() {
    return settings::load_settings().allowed_origins;
}

}  // namespace

http::OriginSource settings_file_origins() {
    return {&settings_file_stamp_text, &settings_file_allowed_origins};
}

}  // namespace agente
