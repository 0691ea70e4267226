#pragma once

#include "http/backend.hpp"

namespace agente {

// The one place that wires the back-end operations into the HTTP service.
http::Backend make_backends();

// Says once, on standard error, whether pages are asked about (the site dialog).
void announce_site_consent();

}  // namespace agente
