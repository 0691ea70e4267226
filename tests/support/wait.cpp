#include "wait.hpp"

#include <thread>

namespace agente::testing {

bool wait_until(const std::function<bool()>& state, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!state()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // A short pause between checks keeps the loop from taking a core from the code it waits
        // for; the outcome depends on the state alone.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace agente::testing
