/*
 * Dispatches the program's arguments. The help and version flags are checked first, then the
 * command table is searched by name. A --help or -h anywhere in a command's arguments prints the
 * general help instead of running the command. The help text is built from the same table, so
 * Windows builds list neither import nor remove, and an unknown name exits with USAGE.
 */
#include "main/command_line.hpp"

#include <cstdio>
#include <string>

#include "main/commands.hpp"
#include "main/console_output.hpp"

#ifndef AGENTE_VERSION
// Used when the build does not define the version.
#define AGENTE_VERSION "0"
#endif

namespace agente::cli {
namespace {

// The commands, in the order the help lists them. A new command is one more row.
constexpr Command COMMANDS[] = {
#ifndef _WIN32
    {"import", "ARQUIVO.pfx|ARQUIVO.p12",
     "importa o certificado e a chave de um arquivo PKCS#12 (senha lida da entrada padrão)",
     &run_import},
    {"import", "CERTIFICADO.pem|.cer --key CHAVE.pem",
     "importa um certificado PEM ou DER com sua chave privada PEM", &run_import},
#endif
    {"list", "", "lista os certificados do repositório como /certificates os vê", &run_list},
#ifndef _WIN32
    {"remove", "SERIAL", "remove do repositório o certificado com esse serial e sua chave",
     &run_remove},
#endif
    {"set-pin", "",
     "grava o PIN do token (lido da entrada padrão) no arquivo de configuração do agente",
     &run_set_pin},
    {"sites", "[remove ORIGEM | clear]",
     "lista as decisões do usuário sobre sites; remove ORIGEM ou clear as esquece (o site volta "
     "a pedir permissão)",
     &run_sites},
};

// Each row gives a usage line, with its arguments when it has any, then its summary indented by
// six spaces, e.g. "  agente-pki list" followed by "      lista os certificados…". Import has two
// rows, so it shows twice with its two argument forms.
std::string help_text() {
    std::string text =
        "Uso: agente-pki [COMANDO [ARGUMENTOS]]\n"
        "Sem comando, executa o agente: o serviço HTTP em 127.0.0.1:60320.\n\n"
        "Comandos:\n";
    for (const Command& command : COMMANDS) {
        std::string usage = "  agente-pki " + std::string(command.name);
        if (!command.arguments.empty()) usage.append(" ").append(command.arguments);
        text.append(usage).append("\n      ").append(command.summary).append("\n");
    }
    text.append(
        "\nOpções:\n"
        "  --help     mostra esta ajuda\n"
        "  --version  mostra a versão\n");
    return text;
}

}  // namespace

int run_command_line(std::span<const std::string_view> arguments) {
    // The header requires at least one argument; front() on an empty span would be undefined.
    const std::string_view first = arguments.front();
    if (first == "--help" || first == "-h" || first == "help") {
        print(stdout, help_text());
        return SUCCESS;
    }
    if (first == "--version") {
        print(stdout, "agente-pki " AGENTE_VERSION "\n");
        return SUCCESS;
    }
    // The first row with the name wins; both import rows run run_import, so their shared name does
    // no harm.
    for (const Command& command : COMMANDS) {
        if (command.name != first) continue;
        const auto rest = arguments.subspan(1);
        // Checked before running, so "list --help" prints the help and returns SUCCESS; even a
        // --help given where a value is expected, such as after --key, is taken as this flag.
        for (std::string_view argument : rest) {
            if (argument == "--help" || argument == "-h") {
                print(stdout, help_text());
                return SUCCESS;
            }
        }
        return command.run(rest);
    }
    print(stderr, "agente-pki: comando desconhecido: " + std::string(first) +
                      "\nUse agente-pki --help para ver os comandos.\n");
    return USAGE;
}

}  // namespace agente::cli
