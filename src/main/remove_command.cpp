// agente-pki remove SERIAL: one entry (certificate and key) out of the store folder.
#include <cstdio>
#include <string>

#include "main/command_line.hpp"
#include "main/commands.hpp"
#include "main/console_output.hpp"
#include "main/store_files.hpp"

namespace agente::cli {

int run_remove(std::span<const std::string_view> arguments) {
    // Exactly one non-empty argument not starting with "-" is taken as the serial, so an option is
    // never read as a serial.
    if (arguments.size() != 1 || arguments.front().empty() || arguments.front().starts_with("-")) {
        print(stderr, "Uso: agente-pki remove SERIAL (o serial como agente-pki list o mostra)\n");
        return USAGE;
    }
    // Prints the reason to stderr and yields FAILURE, for each error path.
    auto failed = [&](const std::string& reason) {
        print(stderr, "Erro ao remover: " + reason + ".\n");
        return FAILURE;
    };
    auto folder = store_folder();
    if (!folder) return failed(folder.error());
    auto removed = remove_from_store(*folder, arguments.front());
    if (!removed) return failed(removed.error());
    // One line for each name remove_from_store reports as removed.
    for (const std::string& name : *removed) {
        print(stdout, "Removido: " + name + "\n");
    }
    return SUCCESS;
}

}  // namespace agente::cli
