#include "main/openssl_configuration.hpp"

#include <openssl/crypto.h>

namespace agente {

void ignore_openssl_configuration() {
    // The first initialisation decides; later implicit ones keep this choice.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace agente
