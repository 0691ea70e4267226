#include "main/origin_source.hpp"

#include <string>
#include <utility>

#include "settings/settings_file.hpp"

namespace agente {

std::shared_ptr<settings::OriginList> watch_settings_file() {
    return std::make_shared<settings::OriginList>(settings::settings_file_path());
}

http::OriginSource settings_file_origins(std::shared_ptr<settings::OriginList> list) {
    // One list for every worker: the file's states are judged, and traced, once.
    return {[list] { return std::to_string(list->refresh()); }, [list] { return list->origins(); }};
}

}  // namespace agente
