// agente-pki import: a PKCS#12 file, or a certificate with --key, into the store folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "assinatura/store/certificate_fields.hpp"
#include "main/command_line.hpp"
#include "main/commands.hpp"
#include "main/console_output.hpp"
#include "main/import_source.hpp"
#include "main/password_input.hpp"
#include "main/store_files.hpp"
#include "utils/certificate_description.hpp"
#include "utils/file_descriptor.hpp"
#include "utils/serial.hpp"

namespace agente::cli {
namespace {

// The cap, 1 << 20 bytes, is 1 MiB for each input file and is checked against the fstat size
// before anything is read.
constexpr std::size_t MAX_INPUT_SIZE = 1 << 20;

struct Arguments {
    std::string file;
    std::optional<std::string> key_file;
};

// Accepts one positional file and at most one key, given as "--key VALUE" or "--key=VALUE". A
// second positional, any other word starting with "-", a second key, or a trailing --key with no
// value gives nullopt. For example, in "a.pem --key" the last word has no value, so it falls
// through to the dash test and is refused.
std::optional<Arguments> parse(std::span<const std::string_view> arguments) {
    Arguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--key" && i + 1 < arguments.size() && !parsed.key_file) {
            parsed.key_file = std::string(arguments[++i]);
        } else if (arguments[i].starts_with("--key=") && !parsed.key_file) {
            parsed.key_file = std::string(arguments[i].substr(6));
        } else if (parsed.file.empty() && !arguments[i].starts_with("-")) {
            parsed.file = std::string(arguments[i]);
        } else {
            return std::nullopt;
        }
    }
    if (parsed.file.empty()) return std::nullopt;
    return parsed;
}

// A whole regular file of at most 1 MiB; a key file's bytes are wiped when released.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    // Runs for every FileBytes, the certificate or PKCS#12 file as well as the key file.
    ~FileBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> read_input(const std::string& path, FileBytes& out) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail("não foi possível abrir " + path + ": " + std::strerror(errno));
    // Closes the descriptor on each return below.
    FileDescriptor closer(fd);
    struct stat info {};
    // fstat on the open descriptor checks the very file being read; directories, FIFOs and devices
    // are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(path + " não é um arquivo comum");
    }
    if (static_cast<std::size_t>(info.st_size) > MAX_INPUT_SIZE) {
        return fail(path + " é grande demais para um certificado (mais de 1 MiB)");
    }
    // Sized from the stat. If the file shrinks meanwhile, read returns 0 early and the resize
    // below trims the buffer; bytes added after the stat are not read.
    out.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < out.bytes.size()) {
        const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("não foi possível ler " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.bytes.resize(done);
    return {};
}

Result<ImportSource> read_source(const Arguments& arguments) {
    // Both buffers are wiped when read_source returns, after the parsers have used them.
    FileBytes file, key;
    if (auto r = read_input(arguments.file, file); !r) return fail(r.error());
    // The parsers call this only when they need a password, so the prompt appears at most when
    // asked for; it names the key file when one is given.
    PasswordSource password = [&] {
        return read_password("Senha de " +
                             (arguments.key_file ? *arguments.key_file : arguments.file) + ": ");
    };
    if (!arguments.key_file) {
        auto source = read_pkcs12(file.bytes, password);
        // The --key hint is added only when the first byte is not 0x30, the byte that begins a DER
        // SEQUENCE such as PKCS#12; an empty file gets the plain error.
        if (!source && !file.bytes.empty() && file.bytes.front() != 0x30) {
            return fail(source.error() +
                        " (para um certificado PEM ou DER, informe a chave com --key CHAVE.pem)");
        }
        return source;
    }
    if (auto r = read_input(*arguments.key_file, key); !r) return fail(r.error());
    return read_certificate_and_key(file.bytes, key.bytes, password);
}

// Builds just the record fields that describe_store_certificate uses, so the summary reads as the
// list command shows it.
CertificateInfo describe(const X509* certificate) {
    StoreCertificate record;
    record.common_name = store::common_name(certificate);
    record.serial = serial_text(certificate);
    record.validade = store::validade(certificate);
    return describe_store_certificate(record);
}

void say(std::FILE* stream, const std::string& line) {
    print(stream, line + "\n");
}

}  // namespace

int run_import(std::span<const std::string_view> arguments) {
    const auto parsed = parse(arguments);
    if (!parsed) {
        say(stderr,
            "Uso: agente-pki import ARQUIVO.pfx|ARQUIVO.p12\n"
            "     agente-pki import CERTIFICADO.pem|.cer --key CHAVE.pem");
        return USAGE;
    }
    const LegacyAlgorithms algorithms;  // first: released after every key and certificate
    // Every failure says that nothing was written and exits with FAILURE.
    auto failed = [&](const std::string& reason) {
        say(stderr, "Erro ao importar " + parsed->file + ": " + reason + ". Nada foi gravado.");
        return FAILURE;
    };
    auto source = read_source(*parsed);
    if (!source) return failed(source.error());
    // The store folder is resolved only after the source is read, so a bad file or password fails
    // before the store is touched.
    auto folder = store_folder();
    if (!folder) return failed(folder.error());

    auto added = add_to_store(*folder, source->certificate.get(), source->key.get());
    if (!added) return failed(added.error());
    // These warnings appear only once the certificate has been added.
    for (const std::string& skipped : source->skipped) {
        say(stderr, "Ignorado: o certificado \"" + skipped +
                        "\" do arquivo não corresponde à chave privada");
    }
    const CertificateInfo info = describe(source->certificate.get());
    const std::string summary = info.nome + ", " + info.documento + ", serial " + info.serial +
                                ", válido até " + info.validade;
    // An existing entry counts as success, and the listing warning is not given.
    if (added->already_present) {
        say(stdout, "Já está no repositório como " + added->name + " (" + summary +
                        "); nada foi alterado.");
        return SUCCESS;
    }
    say(stdout, "Importado: " + added->name + " (" + summary + ")");
    // Only a warning: the certificate stays in the store even though /certificates will not list
    // it.
    if (!is_listable_certificate(info)) {
        say(stderr,
            "Aviso: o nome comum do certificado não tem a forma \"NOME:CPF\" ou \"NOME:CNPJ\"; "
            "/certificates não o lista.");
    }
    return SUCCESS;
}

}  // namespace agente::cli
