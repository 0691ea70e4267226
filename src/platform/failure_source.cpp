/*
 * Holds one process-wide failure source; injected_failure asks it by call name and returns nullopt
 * while none is installed.
 */
#include <atomic>

#include "platform/testing.hpp"

namespace agente::platform::detail {
namespace {

std::atomic<FailureSource> installed{nullptr};

}  // namespace

void install_failure_source(FailureSource source) {
    installed.store(source);
}

std::optional<DWORD> injected_failure(std::string_view name) {
    FailureSource source = installed.load();
    return source ? source(name) : std::nullopt;
}

}  // namespace agente::platform::detail
