#pragma once

#include <chrono>
#include <functional>

namespace agente::testing {

// Waits until `state` holds, checking it again and again until `limit` has passed; whether it
// held. For states nothing announces (a thread retired, a port answering, a file re-read): the
// check itself is the synchronisation, never the time waited.
bool wait_until(const std::function<bool()>& state,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace agente::testing
