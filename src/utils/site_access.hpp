#pragma once

#include <string>

namespace agente {

// What a page asks of the agent, as the user is asked to allow it: the page's origin exactly as
// its request sent it, and whether it lists the certificates or signs with the one of `serial`.
struct SiteAccess {
    enum class Purpose { list_certificates, sign };
    std::string origin;
    Purpose purpose = Purpose::list_certificates;
    std::string serial;
};

}  // namespace agente
