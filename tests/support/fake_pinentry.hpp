#pragma once

// The pinentry stand-in of tests/consent (a script that records every request and takes each
// dialog's answer from a FIFO), installed in a folder of its own. Off Windows.
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace agente::testing {

class FakePinentry {
  public:
    // Copies the script at `script` beside a new FIFO for the answers.
    explicit FakePinentry(const std::filesystem::path& script);

    // The program to name in `pinentry_program`.
    std::filesystem::path program() const { return dir_ / "pinentry"; }
    // What it was told, one dialog per element (each ends with its CONFIRM or GETPIN line).
    std::vector<std::string> dialogs() const;
    // Whether it was ever told anything (run at all).
    bool told_anything() const;
    // Waits for the `count`th dialog, then answers it with `word` (ok, notok, cancel, vanish,
    // error, pin:TEXT). False when the dialog never showed.
    bool answer(std::size_t count, const std::string& word) const;

  private:
    TempDir dir_{"agente-pinentry"};
};

}  // namespace agente::testing
