#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <qpdf/InputSource.hh>

#include "assinatura/pdf/previous_section.hpp"
#include "utils/file_io.hpp"

namespace agente {

// qpdf's input over the first `length` bytes of a file, read as qpdf asks and never held: a
// document loaded from it keeps only the objects it parses. Its own handle, so sources over one
// file do not move each other's position.
class FileRangeSource final : public InputSource {
  public:
    // Throws std::runtime_error when the file does not open.
    FileRangeSource(const std::filesystem::path& path, std::uint64_t length);

    qpdf_offset_t findAndSkipNextEOL() override;
    std::string const& getName() const override { return name_; }
    qpdf_offset_t tell() override { return position_; }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override { seek(0, SEEK_SET); }
    size_t read(char* buffer, size_t length) override;
    void unreadCh(char ch) override;

  private:
    // The block of the file read last: qpdf reads a few bytes at a time, mostly forward.
    static constexpr std::size_t BLOCK = 64 * 1024;
    std::size_t read_block(qpdf_offset_t at, char* into, std::size_t length);

    FileHandle file_;
    qpdf_offset_t length_ = 0;
    qpdf_offset_t position_ = 0;
    std::unique_ptr<char[]> block_;
    qpdf_offset_t block_start_ = 0;
    std::size_t block_size_ = 0;
    std::string name_ = "documento";
};

// A file an update follows: its revisions are looked for in its last MiB.
class FileUpdateInput final : public UpdateInput {
  public:
    FileUpdateInput(std::filesystem::path path, std::uint64_t size);
    std::uint64_t size() const override { return size_; }
    std::string_view read(std::uint64_t offset, std::size_t length,
                          std::string& storage) const override;
    std::uint64_t search_span() const override { return 1024 * 1024; }
    std::shared_ptr<InputSource> source(std::uint64_t length) const override {
        return std::make_shared<FileRangeSource>(path_, length);
    }

  private:
    std::filesystem::path path_;
    std::uint64_t size_;
    FileHandle file_;
};

}  // namespace agente
