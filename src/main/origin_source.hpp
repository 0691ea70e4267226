#pragma once

#include "http/allowed_origins.hpp"

namespace agente {

// The `allowed_origin` lines of the user's settings file, and the file's modification time and
// size as the stamp that tells the service to read them again.
http::OriginSource settings_file_origins();

}  // namespace agente
