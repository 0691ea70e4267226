#include "assinatura/pdf/file_source.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace agente {

FileRangeSource::FileRangeSource(const std::filesystem::path& path, std::uint64_t length)
    : file_(open_file(path, "rb")), length_(static_cast<qpdf_offset_t>(length)) {
    if (!file_) throw std::runtime_error("arquivo temporário não abre");
}

void FileRangeSource::seek(qpdf_offset_t offset, int whence) {
    qpdf_offset_t target = offset;
    if (whence == SEEK_CUR) target += position_;
    if (whence == SEEK_END) target += length_;
    if (target < 0) throw std::runtime_error("posição antes do início do arquivo");
    position_ = target;
}

size_t FileRangeSource::read(char* buffer, size_t length) {
    last_offset = position_;
    if (position_ >= length_) return 0;
    const auto wanted =
        std::min<std::uint64_t>(length, static_cast<std::uint64_t>(length_ - position_));
    // Whole, as a file read gives it: qpdf takes a short read for the end of the file.
    std::size_t got = 0;
    while (got < wanted) {
        const std::size_t piece = read_block(position_ + static_cast<qpdf_offset_t>(got),
                                             buffer + got, static_cast<std::size_t>(wanted) - got);
        if (piece == 0) break;
        got += piece;
    }
    position_ += static_cast<qpdf_offset_t>(got);
    return got;
}

std::size_t FileRangeSource::read_block(qpdf_offset_t at, char* into, std::size_t length) {
    // A long read goes straight to the file; a short one through the block that holds it.
    if (length >= BLOCK)
        return read_file_at(file_.get(), static_cast<std::uint64_t>(at), {into, length});
    if (!block_) block_.reset(new char[BLOCK]);
    if (at < block_start_ || at >= block_start_ + static_cast<qpdf_offset_t>(block_size_)) {
        block_start_ = at;
        block_size_ =
            read_file_at(file_.get(), static_cast<std::uint64_t>(at), {block_.get(), BLOCK});
        if (block_size_ == 0) return 0;
    }
    const std::size_t offset = static_cast<std::size_t>(at - block_start_);
    const std::size_t got = std::min(length, block_size_ - offset);
    std::memcpy(into, block_.get() + offset, got);
    return got;
}

void FileRangeSource::unreadCh(char) {
    if (position_ > 0) --position_;
}

// As qpdf's own file source: the offset of the next line end, and the position past every '\r'
// and '\n' that follow it; the end of the range when there is none.
qpdf_offset_t FileRangeSource::findAndSkipNextEOL() {
    char block[4096];
    while (true) {
        const qpdf_offset_t at = position_;
        const std::size_t got = read(block, sizeof block);
        if (got == 0) return position_;
        const char* end = block + got;
        const char* eol = std::find_if(static_cast<const char*>(block), end,
                                       [](char c) { return c == '\r' || c == '\n'; });
        if (eol == end) continue;
        const qpdf_offset_t result = at + (eol - block);
        position_ = result + 1;
        char c = 0;
        while (read(&c, 1) == 1) {
            if (c != '\r' && c != '\n') {
                unreadCh(c);
                break;
            }
        }
        return result;
    }
}

FileUpdateInput::FileUpdateInput(std::filesystem::path path, std::uint64_t size)
    : path_(std::move(path)), size_(size), file_(open_file(path_, "rb")) {}

std::string_view FileUpdateInput::read(std::uint64_t offset, std::size_t length,
                                       std::string& storage) const {
    if (!file_ || offset >= size_) return {};
    storage.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset)));
    storage.resize(read_file_at(file_.get(), offset, storage));
    return storage;
}

}  // namespace agente
