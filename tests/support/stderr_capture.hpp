#pragma once

#include <cstdio>
#include <string>

namespace agente::testing {

// Captures what the process writes on standard error (descriptor 2, C and C++ streams) while
// alive, byte for byte: on Windows the stream is in binary mode meanwhile, so a line ends in
// "\n" as the code wrote it.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture (once) and returns what was written.
    std::string text();

  private:
    int saved_ = -1;
    int saved_mode_ = 0;
    std::FILE* file_ = nullptr;
    bool done_ = false;
    std::string text_;
};

}  // namespace agente::testing
