/*
 * Implements `agente-pki set-pin`: run_set_pin rejects any argument and hands over to
 * run_set_pin_command, which reads one line of standard input, strips its line end and stores it
 * through write_token_pin_setting, returning 1 on an empty line or a failed write.
 */
#include "main/set_pin_command.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include <openssl/crypto.h>

#include "main/command_line.hpp"
#include "main/commands.hpp"
#include "main/console_output.hpp"
#include "settings/pin_writer.hpp"
#include "settings/settings_file.hpp"

namespace agente {

int run_set_pin_command() {
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // End of input yields an empty line too, and both are rejected.
    if (line.empty()) {
        cli::print(stderr, "Erro: nenhum PIN recebido na entrada padrão\n");
        return 1;
    }
    auto written = settings::write_token_pin_setting(line);
    // The PIN copy is cleansed right after the write, before either outcome is reported.
    OPENSSL_cleanse(line.data(), line.size());
    if (!written) {
        cli::print(stderr, "Erro: " + written.error() + "\n");
        return 1;
    }
    cli::print(stdout, "PIN do token gravado em " + settings::settings_file_path() + "\n");
    return 0;
}

namespace cli {

int run_set_pin(std::span<const std::string_view> arguments) {
    if (!arguments.empty()) {
        print(stderr, "Uso: agente-pki set-pin (o PIN é lido da entrada padrão)\n");
        return USAGE;
    }
    return run_set_pin_command();
}

}  // namespace cli
}  // namespace agente
