#pragma once

#include "http/allowed_origins.hpp"

namespace agente {

// The `allowed_origin` list in force from the user's settings file (settings::OriginList, which
// never fails open), and its version as the stamp that tells the service to take it again.
http::OriginSource settings_file_origins();

}  // namespace agente
