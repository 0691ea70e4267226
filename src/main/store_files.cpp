/*
 * Places a certificate and its private key into the per-user store folder, and takes them out
 * again. add_to_store creates the folder and skips a certificate whose DER bytes already sit in a
 * .cer file there. Otherwise it derives a free entry name from the common name and serial, writes
 * both files under temporary names, and publishes the key before the certificate.
 * remove_from_store finds entries by serial and deletes the .cer before the .key. Both list the
 * folder through folder_certificates, which reads files with the same read_certificate_file the
 * store uses when it opens, so they see the entries the store sees.
 */
#include "main/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "assinatura/store/certificate_fields.hpp"
#include "platform/store_folder.hpp"
#include "utils/openssl_owners.hpp"
#include "utils/serial.hpp"

namespace agente::cli {
namespace {

namespace fs = std::filesystem;

// Gives Portuguese text for the errno values a user can act on, so messages read in one language.
// Any other value falls back to strerror.
std::string errno_text(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return "permissão negada";
        case EROFS:
            return "sistema de arquivos somente leitura";
        case ENOSPC:
        case EDQUOT:
            return "sem espaço em disco";
        case ENOTDIR:
            return "parte do caminho não é uma pasta";
        default:
            return std::strerror(error);
    }
}

// Every write failure in this file is reported through here, in the form "não foi possível gravar
// em PATH: reason".
Result<void> cannot_write(const fs::path& path, int error) {
    return fail("não foi possível gravar em " + path.string() + ": " + errno_text(error));
}

// Creates each missing folder of `folder` with mode 0700: the store holds private keys.
Result<void> make_folder(const fs::path& folder) {
    // Builds the path one component at a time, so /a/b tries "/", "/a" and then "/a/b". EEXIST is
    // never an error, which lets existing parents pass. Mode 0700 applies only to folders made
    // here; existing ones keep their mode.
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return cannot_write(partial, errno);
        }
    }
    // mkdir also reports EEXIST when the last component is a plain file, so stat confirms the
    // result really is a folder.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return cannot_write(folder, errno);
    if (!S_ISDIR(info.st_mode)) return cannot_write(folder, ENOTDIR);
    return {};
}

bool file_exists(const fs::path& path) {
    struct stat info {};
    // Uses lstat, so a dangling symbolic link counts as present. Any error other than ENOENT, such
    // as permission denied, also counts as present, so a name whose state is unknown is never
    // chosen.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// The certificates of the folder by entry name, in name order, as the store reads them.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> folder_certificates(
    const fs::path& folder) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
    std::error_code error;
    // An iteration error ends the listing quietly, so an unreadable folder yields fewer entries or
    // none. Files that cannot be read are skipped.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.extension() != ".cer" || path.stem().empty()) continue;
        if (auto der = platform::crypt::read_certificate_file(path)) {
            entries.emplace_back(path.stem().string(), std::move(*der));
        }
    }
    // Pairs sort by name first, giving the same order the store uses when it opens.
    std::ranges::sort(entries);
    return entries;
}

// With a null output pointer, i2d_X509 allocates the buffer itself; the bytes are copied out and
// the buffer freed. A failed encoding gives an empty vector, which add_to_store reports as an
// error.
std::vector<std::uint8_t> der_of(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return {};
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// A file under a temporary name in the store folder, removed unless published. mkstemp creates
// it with mode 0600 and O_EXCL, so a key is never readable by others, not even for a moment.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Runs on every early return in add_to_store, so a file that was created but never published
    // is closed and unlinked.
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    Result<void> create(const fs::path& folder, const std::string& final_name) {
        // The name starts with a dot and ends in six X that mkostemp replaces with random
        // characters. It sits in the same folder as the final file, so publishing never crosses
        // file systems.
        std::string name = (folder / ("." + final_name + ".XXXXXX")).string();
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) return cannot_write(folder, errno);
        path_ = name;
        return {};
    }

    // Loops until every byte is written, retrying on EINTR and continuing after short writes.
    // fsync runs before close so the data is on disk before the file gets its final name. fd_ is
    // reset before close, so the destructor never closes it again even when close fails.
    Result<void> write(std::span<const char> bytes, mode_t mode) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return cannot_write(path_, errno);
            done += static_cast<std::size_t>(n);
        }
        if (mode != 0600 && ::fchmod(fd_, mode) != 0) return cannot_write(path_, errno);
        if (::fsync(fd_) != 0) return cannot_write(path_, errno);
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return cannot_write(path_, errno);
        return {};
    }

    // Moves the file to `target`, never replacing a file there.
    Result<void> publish(const fs::path& target) {
        // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting.
        int result =
            ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link refuses an existing
            // target just as well.
            result = ::link(path_.c_str(), target.c_str());
            if (result == 0) ::unlink(path_.c_str());
        }
        // EEXIST from either path means something took the target name after free_name chose it.
        if (result != 0) {
            if (errno == EEXIST) return fail(target.string() + " já existe");
            return cannot_write(target, errno);
        }
        // With path_ empty, the destructor no longer unlinks the published file.
        path_.clear();
        return {};
    }

  private:
    // Empty before create and after publish; the destructor unlinks only a non-empty path.
    fs::path path_;
    int fd_ = -1;
};

// PEM PKCS#8 text of the key, unencrypted as the store reads it, in memory that is wiped when
// released.
Result<BioOwner> key_pem(EVP_PKEY* key) {
    BioOwner bio(BIO_new(BIO_s_secmem()));
    if (!bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return fail("não foi possível codificar a chave privada");
    }
    return bio;
}

// The span points into the BIO's own memory, so it is valid only while that BIO lives unchanged. A
// negative size gives an empty span.
std::span<const char> bio_bytes(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return {data, static_cast<std::size_t>(size > 0 ? size : 0)};
}

// The first name of the sequence that neither a certificate nor a key file holds.
std::string free_name(const fs::path& folder, const std::string& preferred,
                      const std::string& longer) {
    // A name counts as taken when either of its files exists, so a leftover key without a
    // certificate also blocks it.
    auto taken = [&](const std::string& name) {
        return file_exists(folder / (name + ".cer")) || file_exists(folder / (name + ".key"));
    };
    // Tries the short name first, then the one with the full serial, then that name with "-2",
    // "-3" and so on. The loop returns only once a free name is found.
    if (!taken(preferred)) return preferred;
    if (!taken(longer)) return longer;
    for (int n = 2;; ++n) {
        std::string name = longer + "-" + std::to_string(n);
        if (!taken(name)) return name;
    }
}

// Latin-1 letters (U+00C0..U+00FF) without their accents; '_' for the two signs among them.
constexpr std::string_view LATIN1_LETTERS =
    "AAAAAAACEEEEIIIIDNOOOOO_OUUUUYTsaaaaaaaceeeeiiiidnooooo_ouuuuyty";
// There is one entry for each UTF-8 continuation byte 0x80..0xBF, indexed by its low six bits.
static_assert(LATIN1_LETTERS.size() == 0x40);

constexpr std::size_t MAX_NAME_LENGTH = 48;

// The common name reduced to ASCII letters and digits, other runs made one '_'.
std::string entry_base(std::string_view common_name) {
    // separator records that skipped characters came before the next kept one. put writes a single
    // '_' for the whole run, and none at the start because name is still empty there.
    std::string name;
    bool separator = false;
    auto put = [&](char c) {
        if (separator && !name.empty()) name.push_back('_');
        separator = false;
        name.push_back(c);
    };
    for (std::size_t i = 0; i < common_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(common_name[i]);
        // The bytes C3 followed by a continuation byte are the UTF-8 form of U+00C0..U+00FF. Every
        // other non-ASCII byte, including those in other multi-byte sequences, counts as a
        // separator.
        const bool latin1 = (c == 0xC3) && i + 1 < common_name.size() &&
                            (static_cast<unsigned char>(common_name[i + 1]) & 0xC0) == 0x80;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            put(static_cast<char>(c));
        } else if (latin1) {
            // Consumes the continuation byte so the loop does not see it again.
            const auto next = static_cast<unsigned char>(common_name[++i]);
            const char letter = LATIN1_LETTERS[next & 0x3F];
            if (letter == '_') {
                separator = true;
            } else {
                put(letter);
            }
        } else {
            separator = true;
        }
    }
    // Truncation can leave a trailing '_', which is removed next. For example, "A B:12" gives
    // "A_B_12". Text with no letters or digits gives an empty name, which becomes "certificado".
    if (name.size() > MAX_NAME_LENGTH) name.resize(MAX_NAME_LENGTH);
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "certificado" : name;
}

// The hexadecimal digits of a serial text (its sign left out).
std::string serial_digits(std::string_view serial) {
    std::string digits;
    for (char c : serial) {
        // Only hexadecimal digits are kept, in their original case, so a leading '-' vanishes. An
        // empty result becomes "0".
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    }
    return digits.empty() ? "0" : digits;
}

}  // namespace

Result<fs::path> store_folder() {
    // store_directory gives no path when neither XDG_DATA_HOME nor HOME is an absolute path, hence
    // the hint in the message.
    auto folder = platform::crypt::store_directory("MY");
    if (!folder) return fail("pasta do repositório desconhecida: defina HOME ou XDG_DATA_HOME");
    return *folder;
}

std::string entry_name(std::string_view common_name, std::string_view serial) {
    std::string digits = serial_digits(serial);
    // Keeps the last eight digits. For example, serial "0123456789AB" gives "456789AB", so the
    // entry is "A_B-456789AB".
    if (digits.size() > 8) digits.erase(0, digits.size() - 8);
    return entry_base(common_name) + "-" + digits;
}

Result<AddedEntry> add_to_store(const fs::path& folder, const X509* certificate, EVP_PKEY* key) {
    if (auto made = make_folder(folder); !made) return fail(made.error());
    const std::vector<std::uint8_t> der = der_of(certificate);
    if (der.empty()) return fail("não foi possível codificar o certificado");
    // Compares byte for byte against each readable certificate. An identical one returns its name
    // with already_present set, and nothing is written, not even the key.
    for (auto& [name, existing] : folder_certificates(folder)) {
        if (existing == der) return AddedEntry{name, true};
    }

    const std::string common_name = store::common_name(certificate);
    const std::string serial = serial_text(certificate);
    // The second name uses every serial digit and is tried when the eight-digit name is taken.
    const std::string name = free_name(folder, entry_name(common_name, serial),
                                       entry_base(common_name) + "-" + serial_digits(serial));

    // The key is encoded before any file exists, so a key that cannot be encoded leaves nothing
    // behind.
    auto pem = key_pem(key);
    if (!pem) return fail(pem.error());
    // Both temporaries live until the end of the function, so any failed step returns through
    // destructors that remove the unpublished files.
    TemporaryFile key_file, certificate_file;
    if (auto r = key_file.create(folder, name + ".key"); !r) return fail(r.error());
    if (auto r = key_file.write(bio_bytes(pem->get()), 0600); !r) return fail(r.error());
    if (auto r = certificate_file.create(folder, name + ".cer"); !r) return fail(r.error());
    const std::span<const char> der_bytes(reinterpret_cast<const char*>(der.data()), der.size());
    if (auto r = certificate_file.write(der_bytes, 0644); !r) return fail(r.error());

    // The key first: the entry exists for the store once its certificate file does.
    const fs::path key_path = folder / (name + ".key");
    if (auto r = key_file.publish(key_path); !r) return fail(r.error());
    // The published key no longer belongs to a TemporaryFile, so it is unlinked by hand. This
    // keeps a failed add from leaving a key that would block the name.
    if (auto r = certificate_file.publish(folder / (name + ".cer")); !r) {
        ::unlink(key_path.c_str());
        return fail(r.error());
    }
    return AddedEntry{name, false};
}

Result<std::vector<std::string>> remove_from_store(const fs::path& folder,
                                                   std::string_view serial) {
    std::vector<std::string> names;
    // Every entry is checked rather than stopping at the first match, so duplicates can be
    // reported.
    for (auto& [name, der] : folder_certificates(folder)) {
        if (matching_serial_text(der, serial)) names.push_back(name);
    }
    if (names.empty()) {
        return fail("nenhum certificado com o serial " + std::string(serial) + " no repositório " +
                    folder.string());
    }
    // With more than one match nothing is removed, and each certificate path is listed so the user
    // can choose.
    if (names.size() > 1) {
        std::string list;
        for (const auto& name : names) list += "\n  " + (folder / (name + ".cer")).string();
        return fail("o serial " + std::string(serial) +
                    " está em mais de um certificado; remova o arquivo desejado à mão:" + list);
    }
    // The certificate first: without it the store no longer lists the entry.
    const fs::path certificate_path = folder / (names.front() + ".cer");
    if (::unlink(certificate_path.c_str()) != 0) {
        return fail("não foi possível remover " + certificate_path.string() + ": " +
                    errno_text(errno));
    }
    const fs::path key_path = folder / (names.front() + ".key");
    // A missing key file is accepted, since an entry may have no key.
    if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) {
        return fail("o certificado foi removido, mas a chave " + key_path.string() +
                    " não: " + errno_text(errno));
    }
    return names;
}

}  // namespace agente::cli
