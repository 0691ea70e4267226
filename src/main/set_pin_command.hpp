#pragma once

namespace agente {

// `agente-pki set-pin`: reads the token PIN from the first line of standard input and stores it as
// the settings file's token_pin (protected with DPAPI on Windows). Returns the exit status.
int run_set_pin_command();

}  // namespace agente
