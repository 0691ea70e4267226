/*
 * Gives tests a way to clear the process-wide token PIN cache.
 */
#include "assinatura/sign_pdf/testing.hpp"

#include "assinatura/sign_pdf/token_pin_cache.hpp"

namespace agente::testing {

void reset_token_pin_setting() {
    token_pin_cache().forget();
}

}  // namespace agente::testing
