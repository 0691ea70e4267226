#pragma once

// Test-only controls of the signing run (agente_sign_pdf_testing); the program does not link them.
namespace agente::testing {

// Forgets the `token_pin` setting read so far, so that a test can read a new settings file.
void reset_token_pin_setting();

}  // namespace agente::testing
