// The test-only fault switch of the platform layer (agente_platform_testing).
#include <map>
#include <mutex>
#include <string>

#include "platform/testing.hpp"

namespace agente::platform {
namespace {

struct Failure {
    DWORD code;
    unsigned successes_left;
};

// The layer's own state, like the platform's: it outlives any one caller.
struct Failures {
    std::mutex mutex;
    std::map<std::string, Failure, std::less<>> by_name;
};

Failures& failures() {
    static Failures instance;
    return instance;
}

std::optional<DWORD> failure_for(std::string_view name) {
    auto& f = failures();
    std::lock_guard lock(f.mutex);
    auto it = f.by_name.find(name);
    if (it == f.by_name.end()) return std::nullopt;
    if (it->second.successes_left > 0) {
        --it->second.successes_left;
        return std::nullopt;
    }
    return it->second.code;
}

}  // namespace

void testing::fail_call(std::string_view name, DWORD code, unsigned successes_first) {
    detail::install_failure_source(&failure_for);
    auto& f = failures();
    std::lock_guard lock(f.mutex);
    f.by_name.insert_or_assign(std::string(name), Failure{code, successes_first});
}

void testing::clear_failures() {
    auto& f = failures();
    std::lock_guard lock(f.mutex);
    f.by_name.clear();
}

}  // namespace agente::platform
