#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "utils/file_io.hpp"

namespace agente::http {

// The agent's own folder of temporary PDFs, made private (0700) when missing, and emptied: what
// is in it was left by an agent that did not stop (a request in flight holds its file open only
// while this process runs). False when it cannot be made or is not private to the user.
bool prepare_temp_folder(const std::filesystem::path& folder);
// Removes every file left in the folder (at a stop, after the last request).
void empty_temp_folder(const std::filesystem::path& folder);

// One temporary file in that folder, created empty and private (0600) under a name no one else
// can have chosen, removed when its owner goes, on every path.
class TempFile {
  public:
    static std::unique_ptr<TempFile> create(const std::filesystem::path& folder);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The handle the body is written through, open from creation until closed.
    std::FILE* writer() const { return writer_.get(); }
    // Closes the writer; false when what was written did not reach the file.
    bool close_writer();

  private:
    TempFile(std::filesystem::path path, FileHandle writer)
        : path_(std::move(path)), writer_(std::move(writer)) {}
    std::filesystem::path path_;
    FileHandle writer_;
};

}  // namespace agente::http
