#pragma once

#include <memory>

#include "assinatura/token/loaded_module.hpp"
#include "assinatura/token/pkcs11.hpp"

namespace agente {

// One open PKCS#11 session and a reference to the module it lives in. Releasing it calls
// C_CloseSession (result ignored) and then drops the module reference, so a module always
// outlives its sessions.
class TokenSession {
  public:
    TokenSession(TokenModule module, CK_SLOT_ID slot, CK_SESSION_HANDLE handle)
        : module_(std::move(module)), slot_(slot), handle_(handle) {}
    ~TokenSession() { close(); }
    TokenSession(TokenSession&& other) noexcept
        : module_(std::move(other.module_)), slot_(other.slot_), handle_(other.handle_) {}
    TokenSession& operator=(TokenSession&& other) noexcept {
        if (this != &other) {
            close();
            module_ = std::move(other.module_);
            slot_ = other.slot_;
            handle_ = other.handle_;
        }
        return *this;
    }
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    const CK_FUNCTION_LIST& functions() const { return module_->functions(); }
    const TokenModule& module() const { return module_; }
    CK_SLOT_ID slot() const { return slot_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

  private:
    void close() noexcept {
        if (module_ && module_->functions().C_CloseSession)
            module_->functions().C_CloseSession(handle_);
        module_.reset();
    }

    TokenModule module_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_;
};

}  // namespace agente
