#include "main/origin_source.hpp"

#include <string>

#include "assinatura/sign_pdf/settings.hpp"

namespace agente {
namespace {

// The settings file's stamp as the text the service compares.
std::string settings_file_stamp_text() {
    const SettingsFileStamp stamp = settings_file_stamp();
    if (!stamp.exists) return {};
    return std::to_string(stamp.modified.time_since_epoch().count()) + "/" +
           std::to_string(stamp.size);
}

}  // namespace

http::OriginSource settings_file_origins() {
    return {&settings_file_stamp_text, &configured_allowed_origins};
}

}  // namespace agente
