/*
 * Creates a uniquely named folder under the system's temporary directory and removes it
 * recursively on destruction. Helpers read and write whole files as raw bytes.
 */
#include "temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace agente::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    // create_directory reports whether it made the folder: a name taken by another is retried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Names have the form prefix-NUMBER, for example agente-pinentry-12345.
        fs::path candidate = base / (std::string(prefix) + "-" + std::to_string(random()));
        if (fs::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    // Construction fails with an exception after 100 tries whose names were all taken.
    throw std::runtime_error("no temporary folder could be made in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner permissions are added first, so a folder a test made read-only can still be emptied.
    // Errors are ignored, so a failed removal does not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const std::string& name, std::string_view bytes) const {
    fs::path file = path_ / name;
    write_file(file, bytes);
    return file;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
    // A file that cannot be opened or written is left as it is, and no error is reported.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace agente::testing
