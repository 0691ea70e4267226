#pragma once

namespace agente {

// OpenSSL reads a configuration file on first use, from the folder its build was configured with
// (or OPENSSL_CONF). A Windows build names a folder such as C:\usr\local\ssl that any user of the
// machine may create, and that file can load engines and providers: code of another user run in
// this one's agent. The agent needs nothing from a configuration file, so on Windows it reads none.
// Call before any other OpenSSL function.
void ignore_openssl_configuration();

}  // namespace agente
