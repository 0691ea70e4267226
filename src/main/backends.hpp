#pragma once

#include "http/backend.hpp"

namespace agente {

// The one place that wires the back-end operations into the HTTP service.
http::Backend make_backends();

}  // namespace agente
