#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace agente {

// A secret (the token PIN) in memory that overwrites itself with zeros before it is released.
// Copies are explicit and wipe themselves too; the text is never reallocated in place.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : bytes_(text.begin(), text.end()) {}
    SecretText(const SecretText& other) : bytes_(other.bytes_) {}
    SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const { return bytes_.size(); }

  private:
    void wipe() noexcept {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_.clear();
    }

    std::vector<char> bytes_;
};

}  // namespace agente
