#pragma once

#include <memory>

#include "assinatura/token/module_registry.hpp"
#include "http/backend.hpp"
#include "settings/origin_list.hpp"

namespace agente {

// The one place that wires the back-end operations into the HTTP service. The site consent takes
// its settings and the `allowed_origin` list from `settings_file`, the reader the HTTP policy
// shares, so the file is read once per change. The token operations keep their PKCS#11 modules
// in `modules`, which the runtime owns and closes at stop.
http::Backend make_backends(std::shared_ptr<settings::OriginList> settings_file,
                            std::shared_ptr<ModuleRegistry> modules);

// Says once, on standard error, whether pages are asked about (the site dialog).
void announce_site_consent(const settings::OriginList& settings_file);

}  // namespace agente
