#pragma once

#include <mutex>
#include <optional>

#include "settings/settings_file.hpp"
#include "utils/secret_text.hpp"

namespace agente {

// The process-wide `token_pin` setting: kept once read, until the file changes. `refused` is set
// once a token refused that PIN: trying it again could block the card, so it is not tried until
// the user changes the file.
struct TokenPinCache {
    std::mutex mutex;
    std::optional<SecretText> pin;
    settings::FileStamp stamp;
    bool refused = false;

    // Forgets the PIN read so far: the next run reads the file again.
    void forget();
};
TokenPinCache& token_pin_cache();

}  // namespace agente
