#include "main/origin_source.hpp"

#include <filesystem>
#include <system_error>

#include "assinatura/token/settings.hpp"

namespace agente {
namespace {

std::string settings_file_stamp() {
    const std::filesystem::path path = settings_file_path();
    std::error_code error;
    auto modified = std::filesystem::last_write_time(path, error);
    if (error) return {};
    auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    return std::to_string(modified.time_since_epoch().count()) + "/" + std::to_string(size);
}

}  // namespace

http::OriginSource settings_file_origins() {
    return {&settings_file_stamp, &configured_allowed_origins};
}

}  // namespace agente
