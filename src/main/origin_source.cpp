#include "main/origin_source.hpp"

#include <memory>
#include <string>

#include "settings/origin_list.hpp"
#include "settings/settings_file.hpp"

namespace agente {

http::OriginSource settings_file_origins() {
    // One list for every worker: the file's states are judged, and traced, once.
    auto list = std::make_shared<settings::OriginList>(settings::settings_file_path());
    return {[list] { return std::to_string(list->refresh()); }, [list] { return list->origins(); }};
}

}  // namespace agente
