// agente-pki sites [remove ORIGIN | clear]: the decisions the user took on sites, listed or
// forgotten (the next request of a forgotten site asks again).
#include <cstdio>
#include <string>

#include "assinatura/consent/sites_file.hpp"
#include "main/command_line.hpp"
#include "main/commands.hpp"
#include "main/console_output.hpp"
#include "utils/origin.hpp"

namespace agente::cli {
namespace {

int usage() {
    print(stderr, "Uso: agente-pki sites [remove ORIGEM | clear]\n");
    return USAGE;
}

// Reads the saved decisions. An empty list gets a message of its own instead of empty formatted
// output; both cases return SUCCESS.
int list_sites(const std::string& path) {
    const auto decisions = read_sites_file(path);
    if (decisions.empty()) {
        print(stdout, "Nenhuma decisão sobre sites registrada.\n");
        return SUCCESS;
    }
    print(stdout, format_sites(decisions));
    return SUCCESS;
}

// Shared by remove and clear. A failed write_sites_file becomes a message carrying its error text,
// and FAILURE.
int write(const std::string& path, const std::vector<SiteDecision>& decisions) {
    if (auto written = write_sites_file(path, decisions); !written) {
        print(stderr, "Erro ao gravar as decisões sobre sites: " + written.error() + ".\n");
        return FAILURE;
    }
    return SUCCESS;
}

int remove_site(const std::string& path, std::string_view text) {
    // The argument is normalized before it is compared, so a stored origin matches only its
    // normalized form. Text that is not an origin is a usage error.
    const auto origin = normalize_origin(text);
    if (!origin) {
        print(stderr,
              "Erro: \"" + std::string(text) + "\" não é uma origem (esquema://host[:porta]).\n");
        return USAGE;
    }
    auto decisions = read_sites_file(path);
    // When no stored decision matches, the command returns FAILURE and the file is not rewritten.
    if (std::erase_if(decisions, [&](const SiteDecision& d) { return d.origin == *origin; }) == 0) {
        print(stderr, "Nenhuma decisão registrada para " + *origin + ".\n");
        return FAILURE;
    }
    // The confirmation is printed only after the shortened list has been saved.
    if (int status = write(path, decisions); status != SUCCESS) return status;
    print(stdout, "Decisão esquecida: " + *origin + "\n");
    return SUCCESS;
}

}  // namespace

// "remove" needs exactly one origin and "clear" none. Any other word or count falls through to
// usage.
int run_sites(std::span<const std::string_view> arguments) {
    const std::string path = sites_file_path();
    if (arguments.empty()) return list_sites(path);
    if (arguments[0] == "remove" && arguments.size() == 2) return remove_site(path, arguments[1]);
    if (arguments[0] == "clear" && arguments.size() == 1) {
        // clear writes an empty list rather than deleting the file.
        if (int status = write(path, {}); status != SUCCESS) return status;
        print(stdout, "Todas as decisões sobre sites foram esquecidas.\n");
        return SUCCESS;
    }
    return usage();
}

}  // namespace agente::cli
