// The agent's process: the runtime, the HTTP service on 127.0.0.1:60320, and the orderly stop on
// logoff or shutdown.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <boost/asio/ip/address_v4.hpp>

#include <filesystem>

#include "http/server.hpp"
#include "http/temp_file.hpp"
#include "main/backends.hpp"
#include "main/command_line.hpp"
#include "main/console_shutdown.hpp"
#include "main/lifecycle.hpp"
#include "main/openssl_configuration.hpp"
#include "main/origin_source.hpp"
#include "main/shutdown_channel.hpp"
#include "main/windows_process.hpp"
#include "platform/windows.hpp"
#include "settings/settings.hpp"
#include "utils/trace.hpp"

namespace {

// Ends the process without running static destructors: the detached watcher and any blocking job
// still in flight may hold what those would destroy.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    std::_Exit(status);  // no quick_exit in the Windows C runtime; nothing is registered for it
#else
    std::quick_exit(status);
#endif
}

// A /sign_pdf request holds a few buffers of about the document's size. glibc raises its mmap
// threshold to the size of each mapped block freed, so after the first request such buffers
// come from the heaps of the job threads and stay there once freed; a fixed threshold keeps
// them mapped, and unmapped as soon as they are freed.
void tune_allocator() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// The agent's folder for the documents of the raw PDF route: in the user's cache
// ($XDG_CACHE_HOME, ~/.cache), on disk and private to the user; in the user's temporary folder
// on Windows.
std::filesystem::path pdf_temp_folder() {
#ifdef _WIN32
    std::error_code error;
    const auto temporary = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path() : temporary / "agente-pki";
#else
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache == '/') return std::filesystem::path(cache) / "agente-pki" / "tmp";
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::filesystem::path(home) / ".cache" / "agente-pki" / "tmp";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    agente::ignore_openssl_configuration();
    if (argc > 1) agente::attach_parent_console();  // the command-line tools print where typed
    agente::prepare_standard_streams();
#endif
    // With arguments the program is one of its command-line tools; without, the agent.
    if (argc > 1) {
        const std::vector<std::string_view> arguments(argv + 1, argv + argc);
        return agente::cli::run_command_line(arguments);
    }
    tune_allocator();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the connection's affair
#endif
    agente::http::raise_open_file_limit();

    // Neither is destroyed: the process ends through finish, with the server possibly still
    // reachable from the console's thread.
    std::optional<agente::ConsoleShutdown> console_shutdown;
    std::optional<agente::http::Server> server;
    try {
        auto [sender, receiver] = agente::make_shutdown_channel();
        console_shutdown.emplace(std::move(sender));
#ifdef _WIN32
        agente::start_session_end_window(agente::console_shutdown_handler);
#endif

        agente::http::ServerSettings settings;
        settings.workers = agente::http::default_worker_count();
        const auto settings_file = agente::watch_settings_file();
        settings.allowed_origins = agente::settings_file_origins(settings_file);
        settings.max_pdf_bytes = agente::settings::load_settings().max_pdf_bytes;
        settings.temp_folder = pdf_temp_folder();
        // The PKCS#11 modules, loaded on first use and kept for the agent's life.
        const auto modules = std::make_shared<agente::ModuleRegistry>();
        server.emplace(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 60320),
            settings, agente::make_backends(settings_file, modules));
        auto control = server->control();
        // Ctrl+C from here on stops the server at once (a stop asked before it runs applies as
        // it starts).
        console_shutdown->stop_on_interrupt(control);
        if (auto bound = server->bind(); !bound) {
            std::fprintf(stderr, "Error: %s\n", bound.error().c_str());
            finish(1);
        }
        // Bound: no other agent runs, so what the folder holds was left by one that was killed.
        if (!agente::http::prepare_temp_folder(settings.temp_folder))
            agente::trace("Pasta de arquivos temporários indisponível: " +
                          settings.temp_folder.string());
        agente::announce_site_consent(*settings_file);
        std::thread([receiver = std::move(receiver), control]() mutable {
            receiver.receive();  // a channel without senders counts as a message
            agente::lifecycle("Recebido sinal de desligamento, encerrando servidor PKI...\n");
            control.stop(true);
        }).detach();
        server->run();
        agente::http::empty_temp_folder(settings.temp_folder);
        // The server has stopped: each module is finalised and unloaded now, or by the last run
        // still in flight as it ends, never under it.
        modules->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        finish(1);
    }
    finish(0);
}
