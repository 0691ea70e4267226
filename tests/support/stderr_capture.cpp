/*
 * Redirects descriptor 2 into a temporary file and keeps a duplicate of the original. text()
 * flushes both streams, restores the original descriptor and reads the file back from its start.
 * The capture ends once, and later calls return the saved text.
 */
#include "stderr_capture.hpp"

#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace agente::testing {

StderrCapture::StderrCapture() {
    // Flushed first, so output written before the capture still goes to the real standard error.
    std::cerr.flush();
    std::fflush(stderr);
#ifdef _WIN32
    // tmpfile() makes its file in the drive's root, which a user may not write to.
    const auto path = std::filesystem::temp_directory_path() /
                      ("agente-stderr-" + std::to_string(std::random_device{}()));
    file_ = _wfopen(path.c_str(), L"w+bD");  // D: removed when closed
#else
    file_ = std::tmpfile();
#endif
    if (!file_) throw std::runtime_error("no temporary file for standard error");
    saved_ = dup(2);
    dup2(fileno(file_), 2);
#ifdef _WIN32
    saved_mode_ = _setmode(2, _O_BINARY);
#endif
}

std::string StderrCapture::text() {
    if (done_) return text_;
    done_ = true;
    // Flushed again, so buffered output from the capture reaches the file before descriptor 2 is
    // restored.
    std::cerr.flush();
    std::fflush(stderr);
#ifdef _WIN32
    _setmode(2, saved_mode_);
#endif
    dup2(saved_, 2);
    close(saved_);
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
    std::fclose(file_);
    return text_;
}

StderrCapture::~StderrCapture() {
    // Ends the capture if text() was never called.
    text();
}

}  // namespace agente::testing
