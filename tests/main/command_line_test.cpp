// The command-line tools of the agent's binary, run as a user runs them: certificates imported
// from PKCS#12 files and PEM/DER pairs into a temporary store, listed and removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using agente::testing::store::CertSpec;
using agente::testing::store::make_certificate;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Each test gets its own TempStore and its own scratch folder `dir`. Inputs and the captured
// streams live in `dir`, and imports land in `store.directory()`; both are gone after the test.
class CommandLine : public ::testing::Test {
  protected:
    agente::testing::store::TempStore store;
    // The process id and the test name both go into the folder name, so separate tests and
    // separate runs of the suite never share inputs or captured output. The initializer runs while
    // the test is being constructed, when current_test_info already names it.
    fs::path dir = fs::temp_directory_path() /
                   ("agente-cli-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());

    void SetUp() override { fs::create_directories(dir); }
    // Uses remove_all, so fifos, links and the stdin/stdout/stderr files made during the test go
    // too.
    void TearDown() override { fs::remove_all(dir); }

    // Runs the binary with `arguments` (shell words), `input` on standard input; `prefix` goes
    // before the binary (to run it as another user).
    Outcome run(const std::string& arguments, const std::string& input = "",
                const std::string& prefix = "") {
        // Standard input always comes from a file, even an empty one. The binary therefore never
        // reads the terminal, and empty input reaches end of file at once.
        put(dir / "stdin", input);
        // `arguments` is pasted in unquoted, so callers quote paths themselves. A prefix such as
        // "cd DIR &&" makes relative names like "good.pfx" resolve inside `dir`. An empty prefix
        // only leaves a leading blank.
        const std::string command = prefix + " " + AGENTE_PKI_BINARY + " " + arguments + " <" +
                                    quoted((dir / "stdin").string()) + " >" +
                                    quoted((dir / "stdout").string()) + " 2>" +
                                    quoted((dir / "stderr").string());
        // std::system returns a wait status, not an exit code. WIFEXITED/WEXITSTATUS extract the
        // code, and -1 marks a run that ended any other way, such as by a signal.
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "stdout"),
                slurp(dir / "stderr")};
    }

    // Zero for the nids, iteration counts and key type makes PKCS12_create use its own defaults.
    // The certificates in `others` go in as extra chain certificates.
    fs::path write_pkcs12(const std::string& file, const std::string& password, EVP_PKEY* key,
                          X509* certificate, std::vector<X509*> others = {}) {
        STACK_OF(X509)* chain = sk_X509_new_null();
        for (X509* other : others) sk_X509_push(chain, other);
        PKCS12* p12 =
            PKCS12_create(password.c_str(), "teste", key, certificate, chain, 0, 0, 0, 0, 0);
        // Frees only the stack itself. The certificates pushed onto it still belong to the caller.
        sk_X509_free(chain);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions
        // returning void.
        EXPECT_NE(p12, nullptr);
        unsigned char* der = nullptr;
        // With `der` set to null, i2d_PKCS12 allocates the buffer and returns its length. The
        // bytes are copied into a string before OPENSSL_free releases the buffer.
        const int length = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        put(dir / file,
            std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
        OPENSSL_free(der);
        return dir / file;
    }

    std::vector<std::string> store_files() const {
        std::vector<std::string> names;
        std::error_code ignored;
        // The error_code overload means a store folder that was never created yields no entries
        // instead of throwing.
        for (const auto& entry : fs::directory_iterator(store.directory(), ignored)) {
            names.push_back(entry.path().filename().string());
        }
        // Sorted so that comparisons with literal vectors do not depend on directory order.
        std::ranges::sort(names);
        return names;
    }
};

// Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
// file-type bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The file carries an issuer certificate whose key is not the private key. That certificate is
// reported on stderr and skipped, while the import itself still succeeds with status 0.
TEST_F(CommandLine, ImportsPkcs12IntoNewStoreAndLeavesTheSameCertificateAlone) {
    // The entry name is derived from the common name and the last eight hex digits of serial
    // 1A2B3C4D5E, giving "-2B3C4D5E". The accented letter is folded to plain ASCII, and blanks and
    // the colon become underscores.
    auto certificate =
        make_certificate({.common_name = "JOÃO DA SILVA:12345678901", .serial_hex = "1A2B3C4D5E"});
    auto issuer = make_certificate({.common_name = "AC TESTE",
                                    .serial_hex = "7",
                                    .key = agente::testing::store::rsa2048_other()});
    const auto pfx = write_pkcs12("a1.pfx", "s3nha", agente::testing::store::rsa2048().get(),
                                  certificate.get(), {issuer.get()});

    // The password is read from standard input, with its trailing newline.
    Outcome first = run("import " + quoted(pfx.string()), "s3nha\n");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out,
              "Importado: JOAO_DA_SILVA_12345678901-2B3C4D5E (JOÃO DA SILVA, 123.456.789-01, "
              "serial 1A2B3C4D5E, válido até 31/12/2049)\n");
    EXPECT_EQ(first.err,
              "Ignorado: o certificado \"AC TESTE\" do arquivo não corresponde à chave privada\n");
    const fs::path cer = store.directory() / "JOAO_DA_SILVA_12345678901-2B3C4D5E.cer";
    const fs::path key = store.directory() / "JOAO_DA_SILVA_12345678901-2B3C4D5E.key";
    // Exactly the certificate and the key are stored; the skipped issuer leaves no file.
    EXPECT_EQ(store_files(), (std::vector<std::string>{cer.filename(), key.filename()}));
    EXPECT_EQ(mode_of(key), 0600u);
    // Checks each folder from the store upward, stopping before the first ancestor named
    // "agente-pki".
    for (fs::path folder = store.directory(); folder.filename() != "agente-pki";) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;  // each folder the import created
        folder = folder.parent_path();
    }
    const auto der = agente::testing::store::der_of(certificate.get());
    // The stored .cer is the certificate's DER, byte for byte.
    EXPECT_EQ(slurp(cer), std::string(der.begin(), der.end()));

    // The key bytes are saved so the second import can be shown not to rewrite the key file.
    const std::string key_before = slurp(key);
    Outcome again = run("import " + quoted(pfx.string()), "s3nha\n");
    EXPECT_EQ(again.status, 0) << again.err;
    // rfind(prefix, 0) == 0 is a starts-with test; the rest of the line is not pinned.
    EXPECT_EQ(again.out.rfind("Já está no repositório como JOAO_DA_SILVA_12345678901-2B3C4D5E", 0),
              0u)
        << again.out;
    EXPECT_EQ(store_files().size(), 2u);
    EXPECT_EQ(slurp(key), key_before);

    // The agent's own store reading sees the entry with its key.
    Outcome listed = run("list");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "NOME           DOCUMENTO       VALIDADE    SERIAL      CHAVE\n"
              "JOÃO DA SILVA  123.456.789-01  31/12/2049  1A2B3C4D5E  sim\n");
}

TEST_F(CommandLine, ImportsCertificateWithSeparateKey) {
    auto certificate = make_certificate({.common_name = "EMPRESA LTDA:12345678000199"});
    // The lambda is invoked at once and yields the certificate's DER bytes as a string.
    put(dir / "c.cer", [&] {
        auto der = agente::testing::store::der_of(certificate.get());
        return std::string(der.begin(), der.end());
    }());
    put(dir / "c.key",
        agente::testing::store::key_pem(agente::testing::store::rsa2048().get(),
                                        agente::testing::store::KeyFormat::traditional));
    // An unencrypted key needs no password: nothing is read from standard input.
    Outcome plain = run(
        "import " + quoted((dir / "c.cer").string()) + " --key " + quoted((dir / "c.key").string()),
        "");
    EXPECT_EQ(plain.status, 0) << plain.err;
    // With no serial_hex given, the entry name ends in "-01".
    EXPECT_EQ(plain.out.rfind("Importado: EMPRESA_LTDA_12345678000199-01 ", 0), 0u) << plain.out;

    // A PEM certificate with an encrypted PKCS#8 key: the password comes from the pipe.
    auto second = make_certificate({.common_name = "OUTRA:12345678901",
                                    .serial_hex = "2",
                                    .key = agente::testing::store::rsa2048_other()});
    put(dir / "d.pem", agente::testing::store::pem_of(second.get()));
    // Writes the other RSA key as PKCS#8 PEM, encrypted with AES-256-CBC under the passphrase
    // "chave", into a memory BIO.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, agente::testing::store::rsa2048_other().get(),
                                  EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("chave"));
    char* data = nullptr;
    // BIO_get_mem_data points `data` at the BIO's buffer and returns its length. The string copies
    // the bytes before BIO_free releases that buffer, so this order is required.
    put(dir / "d.key", std::string(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data))));
    BIO_free(bio);
    const std::string arguments =
        "import " + quoted((dir / "d.pem").string()) + " --key " + quoted((dir / "d.key").string());
    Outcome wrong = run(arguments, "errada\n");
    // A wrong key password is a failure, exit status 1, like the other import errors.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("senha incorreta para a chave privada"), std::string::npos)
        << wrong.err;
    Outcome right = run(arguments, "chave\n");
    EXPECT_EQ(right.status, 0) << right.err;
    // Four files means two entries with a .cer and a .key each: the plain-key import above and
    // this one.
    EXPECT_EQ(store_files().size(), 4u);
}

// Each bad input: its message, exit status 1, and no store folder (nothing written).
TEST_F(CommandLine, RefusesBadInputWithoutWritingAnything) {
    auto certificate = make_certificate({});
    auto other =
        make_certificate({.serial_hex = "2", .key = agente::testing::store::rsa2048_other()});
    auto ec = make_certificate({.serial_hex = "3", .key = agente::testing::store::ec_p256()});
    const auto good = write_pkcs12("good.pfx", "s3nha", agente::testing::store::rsa2048().get(),
                                   certificate.get());
    const std::string whole = slurp(good);
    // Cut to half its length, so the parser runs out of data.
    put(dir / "truncated.pfx", whole.substr(0, whole.size() / 2));
    std::string corrupt = whole;
    // Flips bits in the middle byte. Only the message prefix is checked for this case, since the
    // detail depends on where parsing fails.
    corrupt[corrupt.size() / 2] ^= 0x55;
    put(dir / "corrupt.pfx", corrupt);
    put(dir / "cert.pem", agente::testing::store::pem_of(certificate.get()));
    // No private key at all; the chain certificate does not supply one.
    write_pkcs12("nokey.pfx", "s3nha", nullptr, certificate.get(), {other.get()});
    write_pkcs12("ec.p12", "s3nha", agente::testing::store::ec_p256().get(), ec.get());
    // A key that does not belong to the certificate in cert.pem.
    put(dir / "mismatch.key",
        agente::testing::store::key_pem(agente::testing::store::rsa2048_other().get()));

    struct Case {
        std::string arguments;
        std::string message;
        // Most cases send the right password, so a refusal cannot come from a wrong password.
        std::string password = "s3nha\n";
    } cases[] = {
        {"good.pfx", "Erro ao importar good.pfx: senha incorreta. Nada foi gravado.\n", "errada\n"},
        {"truncated.pfx",
         "Erro ao importar truncated.pfx: o arquivo não é um PKCS#12 (.pfx/.p12) legível: "
         "truncado ou corrompido. Nada foi gravado.\n"},
        {"corrupt.pfx", "Erro ao importar corrupt.pfx: "},
        {"cert.pem", "(para um certificado PEM ou DER, informe a chave com --key CHAVE.pem)"},
        {"nokey.pfx",
         "Erro ao importar nokey.pfx: o arquivo não contém chave privada. Nada foi gravado.\n"},
        {"ec.p12",
         "Erro ao importar ec.p12: chave privada do tipo EC não suportada: o agente assina "
         "apenas com chaves RSA. Nada foi gravado.\n"},
        {"cert.pem --key mismatch.key",
         "Erro ao importar cert.pem: a chave privada não corresponde ao certificado. Nada foi "
         "gravado.\n"},
        {"missing.pfx", "Erro ao importar missing.pfx: não foi possível abrir missing.pfx: "},
        // Special files are refused at once, never waited on.
        {"fifo.pfx",
         "Erro ao importar fifo.pfx: fifo.pfx não é um arquivo comum. Nada foi gravado.\n"},
        {"cert.pem --key fifo.key",
         "Erro ao importar cert.pem: fifo.key não é um arquivo comum. Nada foi gravado.\n"},
        {"/dev/zero",
         "Erro ao importar /dev/zero: /dev/zero não é um arquivo comum. Nada foi gravado.\n"},
    };
    // The fifos are made only now, just before the loop. Opening a fifo for reading blocks until a
    // writer appears, so a tool that opened one would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.pfx").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
    for (const Case& c : cases) {
        // Bounded, so that a tool that waits fails the case instead of stalling the suite.
        Outcome result = run("import " + c.arguments, c.password,
                             "cd " + quoted(dir.string()) + " && timeout 30");
        EXPECT_EQ(result.status, 1) << c.arguments << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos)
            << c.arguments << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.arguments;
        // A refused import must not even create the store folder.
        EXPECT_FALSE(fs::exists(store.directory())) << c.arguments;
    }
}

// The iteration counts a PKCS#12 file asks for: of its key bag, of the safe that encrypts its
// certificate (and, when `key_in_encrypted_safe`, its key bag too), and of its MAC.
struct Pkcs12Counts {
    int key = 2048;
    int safe = 2048;
    std::int64_t mac = 2048;
    // When true, the key bag and a copy of the certificate share one encrypted safe. Otherwise the
    // certificate gets the encrypted safe and the key bag sits in an unencrypted one.
    bool key_in_encrypted_safe = false;
};

// A PKCS#12 file built part by part with the given counts. The MAC is made with 2,048 iterations
// and its count rewritten afterwards, so a file that asks for billions costs nothing to make.
std::string pkcs12_with_counts(const Pkcs12Counts& counts, EVP_PKEY* key, X509* certificate) {
    const char* password = "s3nha";
    STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* certificate_bags = nullptr;
    // The key bag is shrouded with AES-256-CBC using `counts.key` iterations.
    PKCS12_add_key(&key_bags, key, 0, counts.key, NID_aes_256_cbc, password);
    PKCS12_add_cert(&certificate_bags, certificate);
    STACK_OF(PKCS7)* safes = nullptr;
    if (counts.key_in_encrypted_safe) {
        PKCS12_add_cert(&key_bags, certificate);
        PKCS12_add_safe(&safes, key_bags, NID_aes_256_cbc, counts.safe, password);
    } else {
        PKCS12_add_safe(&safes, certificate_bags, NID_aes_256_cbc, counts.safe, password);
        // A nid of -1 with no password gives a plain data safe; the key stays protected by its own
        // bag encryption.
        PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr);
    }
    // The bags have already been packed into safes at this point, so the stacks are freed here.
    sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(certificate_bags, PKCS12_SAFEBAG_free);
    // A nid of 0 lets OpenSSL choose the outer content type.
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A password length of -1 means the string's own length. With a null digest, OpenSSL's default
    // MAC digest is used.
    EXPECT_EQ(PKCS12_set_mac(p12, password, -1, nullptr, 0, 2048, nullptr), 1);
    const ASN1_INTEGER* mac_count = nullptr;
    // get0_mac hands back a const pointer into the PKCS12 structure. Casting the const away
    // rewrites the stored count in place, after the MAC has been computed with 2,048 iterations.
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_count, p12);
    // The int64 setter accepts counts beyond the range of int, such as 2^62 in the cases below.
    ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(mac_count), counts.mac);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    // Copied before OPENSSL_free releases the DER buffer.
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// A file that asks for more than 1,000,000 iterations anywhere is refused before any key is
// derived with that count, so the refusal comes at once whatever the count; at the bound itself
// the MAC is computed (and, rewritten, does not match: the password counts as wrong).
TEST_F(CommandLine, RefusesPkcs12FilesWithExcessiveIterationCounts) {
    auto certificate = make_certificate({});
    EVP_PKEY* key = agente::testing::store::rsa2048().get();
    const std::string refused =
        "arquivo PKCS#12 com contagem de iterações excessiva. Nada foi gravado.\n";
    const struct {
        std::string name;
        Pkcs12Counts counts;
        std::string message;
    } cases[] = {
        {"normal.pfx", {}, ""},
        {"mac-max.pfx", {.mac = 2'147'483'647}, refused},
        {"mac-huge.pfx", {.mac = std::int64_t{1} << 62}, refused},
        {"mac-over.pfx", {.mac = 1'000'001}, refused},
        {"mac-bound.pfx", {.mac = 1'000'000}, "senha incorreta. Nada foi gravado.\n"},
        {"key.pfx", {.key = 1'000'001}, refused},
        {"safe.pfx", {.safe = 1'000'001}, refused},
        {"inner-key.pfx", {.key = 1'000'001, .key_in_encrypted_safe = true}, refused},
        {"inner-normal.pfx", {.key_in_encrypted_safe = true}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(dir / c.name, pkcs12_with_counts(c.counts, key, certificate.get()));
        // No timeout here, so a tool that derived keys with a huge count would make this run
        // visibly slow.
        Outcome result = run("import " + c.name, "s3nha\n", "cd " + quoted(dir.string()) + " &&");
        if (c.message.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            // The store is removed after each success, so the next case's "nothing written" check
            // starts from no store.
            fs::remove_all(store.directory());
            continue;
        }
        EXPECT_EQ(result.status, 1);
        // The whole of stderr is compared, not just a prefix.
        EXPECT_EQ(result.err, "Erro ao importar " + c.name + ": " + c.message);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(store.directory()));
    }
}

TEST_F(CommandLine, ReportsAStoreThatCannotBeWritten) {
    auto certificate = make_certificate({});
    // The empty password is answered with a bare newline on standard input.
    const auto pfx =
        write_pkcs12("a.pfx", "", agente::testing::store::rsa2048().get(), certificate.get());
    // Full permissions let the unprivileged user used below read the folder and the file.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(pfx, fs::perms::all);

    // The store's place taken by a file.
    fs::create_directories(store.directory().parent_path());
    // A regular file occupies the store folder's own path.
    put(store.directory(), "");
    Outcome blocked = run("import " + quoted(pfx.string()), "\n");
    EXPECT_EQ(blocked.status, 1);
    EXPECT_NE(blocked.err.find("parte do caminho não é uma pasta. Nada foi gravado."),
              std::string::npos)
        << blocked.err;
    // Cleared so the second half can create the folder.
    fs::remove(store.directory());

    // A folder its user may not write: as root, the import runs as nobody.
    fs::create_directories(store.directory());
    // Read and execute for everyone, write for no one.
    fs::permissions(store.directory(), fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    // Grants traversal on each folder from the store up to the temporary directory, so that user
    // can reach the store.
    for (fs::path p = store.directory(); p != fs::temp_directory_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // Root ignores permission bits, so as root the import is run under ids 65534 through setpriv.
    // Otherwise the owner is denied because the folder lacks the owner-write bit.
    const std::string as_user =
        ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    Outcome denied = run("import " + quoted(pfx.string()), "\n", as_user);
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find(": permissão negada. Nada foi gravado."), std::string::npos)
        << denied.err;
    // The refused import left nothing behind.
    EXPECT_TRUE(fs::is_empty(store.directory()));
}

TEST_F(CommandLine, ImportsLegacyEncryptedFilesAndKeepsColliderNamesApart) {
    // Files exported by Windows protect the certificate with RC2, kept in OpenSSL's legacy
    // provider.
    auto first = make_certificate({.common_name = "FULANO:12345678901", .serial_hex = "1AABBCCDD"});
    put(dir / "c.pem", agente::testing::store::pem_of(first.get()));
    put(dir / "k.pem", agente::testing::store::key_pem(agente::testing::store::rsa2048().get()));
    // OpenSSL's own command line writes legacy.pfx with -legacy and password x. ASSERT stops the
    // test when the file could not be made.
    const std::string made = "cd " + quoted(dir.string()) +
                             " && openssl pkcs12 -export -legacy -in c.pem -inkey k.pem "
                             "-passout pass:x -out legacy.pfx";
    ASSERT_EQ(std::system(made.c_str()), 0);
    Outcome legacy = run("import " + quoted((dir / "legacy.pfx").string()), "x\n");
    EXPECT_EQ(legacy.status, 0) << legacy.err;

    // Same name and same last eight serial digits: the second takes the whole serial.
    auto second = make_certificate({.common_name = "FULANO:12345678901",
                                    .serial_hex = "2AABBCCDD",
                                    .key = agente::testing::store::rsa2048_other()});
    const auto pfx =
        write_pkcs12("b.pfx", "y", agente::testing::store::rsa2048_other().get(), second.get());
    Outcome collider = run("import " + quoted(pfx.string()), "y\n");
    EXPECT_EQ(collider.status, 0) << collider.err;
    EXPECT_EQ(store_files(),
              (std::vector<std::string>{
                  "FULANO_12345678901-02AABBCCDD.cer", "FULANO_12345678901-02AABBCCDD.key",
                  "FULANO_12345678901-AABBCCDD.cer", "FULANO_12345678901-AABBCCDD.key"}));

    // remove takes the serial as list shows it, in any case.
    Outcome removed = run("remove 02aabbccdd");
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removido: FULANO_12345678901-02AABBCCDD\n");
    EXPECT_EQ(store_files().size(), 2u);
    Outcome gone = run("remove 02AABBCCDD");
    // Once the entry is gone, the same serial is an error with status 1.
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("nenhum certificado com o serial 02AABBCCDD"), std::string::npos)
        << gone.err;
}

TEST_F(CommandLine, HelpVersionAndUsage) {
    Outcome version = run("--version");
    EXPECT_EQ(version.status, 0);
    // AGENTE_VERSION is a string literal concatenated at compile time.
    EXPECT_EQ(version.out, "agente-pki " AGENTE_VERSION "\n");
    Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"import", "list", "remove", "--version"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
    // Asking for help on a command prints the same full help text.
    EXPECT_EQ(run("import --help").out, help.out);
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"sign", "agente-pki: comando desconhecido: sign\n"},
        {"import", "Uso: agente-pki import"},
        {"import a.pfx b.pfx", "Uso: agente-pki import"},
        {"remove", "Uso: agente-pki remove SERIAL"},
        {"list extra", "Uso: agente-pki list"},
    };
    for (const Case& c : cases) {
        Outcome result = run(c.arguments);
        // Usage errors exit with status 2, apart from failed operations, which exit with 1.
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << c.arguments << ": " << result.err;
    }
    // No import has run in this test, so the store is empty.
    Outcome empty = run("list");
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "Nenhum certificado no repositório.\n");
}

// set-pin replaces the settings file by a fresh file of its own: never through a link left at
// any name beside it, never waiting on a special file, and never storing a PIN that would be read
// back without its blanks.
TEST_F(CommandLine, SetPinNeverWritesThroughALink) {
    const fs::path config = dir / "config";
    const fs::path folder = config / "agente-pki";
    const fs::path file = folder / "agente-pki.conf";
    fs::create_directories(folder);
    // XDG_CONFIG_HOME points the settings lookup at `config`, and timeout bounds a run that would
    // block.
    const std::string prefix = "XDG_CONFIG_HOME=" + quoted(config.string()) + " timeout 30";
    auto folder_entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    };

    // The name the temporary file once had, made a link to a file of the user's.
    const fs::path target = dir / "alvo.txt";
    put(target, "conteúdo do usuário\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // A link sits under the ".novo" name beside the settings file and points at a file of the
    // user's.
    fs::create_symlink(target, folder / "agente-pki.conf.novo");
    put(file, "pkcs11_module = /x.so\n");
    Outcome stored = run("set-pin", "4321\n", prefix);
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, "PIN do token gravado em " + file.string() + "\n");
    // The existing line is kept and the PIN is added after it.
    EXPECT_EQ(slurp(file), "pkcs11_module = /x.so\ntoken_pin = 4321\n");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(target), "conteúdo do usuário\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // The link is still there and no other temporary name is left over.
    EXPECT_EQ(folder_entries(),
              (std::vector<std::string>{"agente-pki.conf", "agente-pki.conf.novo"}));

    const struct {
        std::string pin;
        std::string err;
    } refused[] = {
        {" 1234\n", "Erro: PIN com espaços no início ou no fim\n"},
        {"1234 \n", "Erro: PIN com espaços no início ou no fim\n"},
        {"\t1234\r\n", "Erro: PIN com espaços no início ou no fim\n"},
    };
    for (const auto& c : refused) {
        Outcome result = run("set-pin", c.pin, prefix);
        EXPECT_EQ(result.status, 1) << c.pin;
        EXPECT_EQ(result.err, c.err) << c.pin;
    }
    // Each refusal left the stored PIN as it was.
    EXPECT_EQ(slurp(file), "pkcs11_module = /x.so\ntoken_pin = 4321\n");

    // A settings file that cannot be read is left as it is, at once.
    fs::remove(file);
    // Opening a fifo for reading would block until some writer appears.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    Outcome fifo = run("set-pin", "4321\n", prefix);
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "Erro: o arquivo de configuração " + file.string() +
                            " não pôde ser lido (ilegível, grande demais ou não é um arquivo "
                            "comum); nada foi gravado\n");
    EXPECT_TRUE(fs::is_fifo(file));
    EXPECT_EQ(folder_entries(),
              (std::vector<std::string>{"agente-pki.conf", "agente-pki.conf.novo"}));
}

}  // namespace
