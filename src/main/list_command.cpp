// agente-pki list: the store as /certificates describes it, with whether each has its key.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "assinatura/store/store.hpp"
#include "main/command_line.hpp"
#include "main/commands.hpp"
#include "main/console_output.hpp"
#include "utils/certificate_description.hpp"

namespace agente::cli {
namespace {

constexpr std::size_t COLUMNS = 5;
using Row = std::array<std::string, COLUMNS>;

// Columns are aligned by code point, which is the width of the Latin text they hold.
std::size_t width(const std::string& text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), one per code point:
    // "não" is 4 bytes but width 3.
    return static_cast<std::size_t>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Widths come from every row, the header included, before any line is built.
std::string table(const std::vector<Row>& rows) {
    std::array<std::size_t, COLUMNS> widths{};
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < COLUMNS; ++i) widths[i] = std::max(widths[i], width(row[i]));
    }
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < COLUMNS; ++i) {
            line += row[i];
            // Each cell but the last is padded to its column's width plus two spaces: a widest
            // cell of 9 makes "NOME" get 9 - 4 + 2 = 7 spaces.
            if (i + 1 < COLUMNS) line.append(widths[i] - width(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

}  // namespace

int run_list(std::span<const std::string_view> arguments) {
    if (!arguments.empty()) {
        print(stderr, "Uso: agente-pki list\n");
        return USAGE;
    }
    auto entries = list_store_entries();
    if (!entries) {
        print(stderr, "Erro ao listar: " + entries.error() + "\n");
        return FAILURE;
    }
    // An empty store is reported as a sentence and still succeeds.
    if (entries->empty()) {
        print(stdout, "Nenhum certificado no repositório.\n");
        return SUCCESS;
    }
    std::vector<Row> rows{{"NOME", "DOCUMENTO", "VALIDADE", "SERIAL", "CHAVE"}};
    bool hidden = false;
    for (const StoreEntry& entry : *entries) {
        const CertificateInfo info = describe_store_certificate(entry.certificate);
        const bool listed = is_listable_certificate(info);
        hidden = hidden || !listed;
        // An asterisk marks each entry /certificates hides, and the note below explains it.
        rows.push_back({info.nome + (listed ? "" : " *"), info.documento, info.validade,
                        info.serial, entry.has_key ? "sim" : "não"});
    }
    print(stdout, table(rows));
    if (hidden) {
        print(stdout,
              "* /certificates não lista este certificado: o nome comum não tem a forma "
              "\"NOME:CPF\" ou \"NOME:CNPJ\".\n");
    }
    return SUCCESS;
}

}  // namespace agente::cli
