#pragma once

// The owner of one handle of a C interface (an OpenSSL object, a CryptoAPI handle, a file
// descriptor): releases it with `release`, ignoring a failure there. Owners declared in
// acquisition order release in reverse.
#include <memory>
#include <utility>

namespace agente {

template <class Handle, auto release, Handle none = Handle{}>
class Owner {
  public:
    Owner() = default;
    explicit Owner(Handle handle) : handle_(handle) {}
    Owner(Owner&& other) noexcept : handle_(std::exchange(other.handle_, none)) {}
    Owner& operator=(Owner&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, none);
        }
        return *this;
    }
    ~Owner() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != none; }
    // Gives the handle up without releasing it.
    Handle release_ownership() { return std::exchange(handle_, none); }
    void reset(Handle handle = none) {
        if (handle_ != none) release(std::exchange(handle_, handle));
        else handle_ = handle;
    }

  private:
    Handle handle_ = none;
};

// The deleter that hands a pointer to `release`: with std::unique_ptr, the owner of a C object
// reached through a pointer (an OpenSSL object), which keeps unique_ptr's interface.
template <auto release>
struct ReleaseWith {
    template <class T>
    void operator()(T* pointer) const {
        release(pointer);
    }
};
template <class T, auto release>
using PointerOwner = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace agente
