#pragma once

#include <memory>

#include "http/allowed_origins.hpp"
#include "settings/origin_list.hpp"

namespace agente {

// The user's settings file as the running agent watches it: one reader for the process, whose
// `allowed_origin` list never fails open and whose last read the site consent shares.
std::shared_ptr<settings::OriginList> watch_settings_file();

// The `allowed_origin` list in force from `list`, and its version as the stamp that tells the
// service to take it again.
http::OriginSource settings_file_origins(std::shared_ptr<settings::OriginList> list);

}  // namespace agente
