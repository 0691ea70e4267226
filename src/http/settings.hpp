#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "http/allowed_origins.hpp"

namespace agente::http {

// The JSON request body limit, counted after decompression.
inline constexpr std::size_t BODY_LIMIT = 2'097'152;

// The service's fixed values; main passes the defaults, tests may shorten the timeouts.
struct ServerSettings {
    unsigned workers = 2;
    int backlog = 1024;
    std::chrono::milliseconds keep_alive{5'000};
    std::chrono::milliseconds head_timeout{5'000};
    std::chrono::milliseconds disconnect_timeout{1'000};
    // A request body must arrive whole within body_time_base plus body_time_per_64_kib for each
    // 64 KiB it declares (or, chunked, has brought so far), never more than body_time_cap; past
    // it the answer is 408, as for a late head. Each read still has the head time as its idle
    // limit.
    std::chrono::milliseconds body_time_base{5'000};
    std::chrono::milliseconds body_time_per_64_kib{1'000};
    std::chrono::milliseconds body_time_cap{30'000};
    // The raw PDF route's body, up to max_pdf_bytes, must arrive within body_time_base plus this
    // for each MiB it declares (or, chunked, has brought so far): 1 MiB/s, which a page reading a
    // local file over loopback passes many times over even on a busy machine, while a client
    // that trickles cannot hold a connection and a temporary file for long (the largest
    // document, 100 MiB, has 105 s). The same idle limit per read applies.
    std::chrono::milliseconds raw_body_time_per_mib{1'000};
    // The largest document the raw PDF route takes (the settings file's `max_pdf_bytes`).
    std::uint64_t max_pdf_bytes = 104'857'600;
    // Where the raw PDF route keeps its documents while it signs them (the agent's own folder,
    // prepared by main); empty: the route answers 500.
    std::filesystem::path temp_folder;
    std::chrono::milliseconds graceful_stop{30'000};
    // A client that does not take its answer within this time is dropped. Equal to the
    // keep-alive time, so a connection's deadlines only move forward and its timer is rarely reset.
    std::chrono::milliseconds write_timeout{5'000};
    std::size_t max_connections_per_worker = 25'600;
    // Blocking-job threads per worker for jobs that may wait on the user (a PIN dialog, a
    // token); 0 means 512 / workers (at least 1).
    std::size_t job_threads_per_worker = 0;
    // Threads per worker for the short jobs that never wait on anyone (the store listing): a
    // few, so that a burst queues behind the cores instead of starting hundreds of threads that
    // starve the event loops. 0 means logical processors / workers (at least 1).
    std::size_t quick_job_threads_per_worker = 0;
    std::chrono::milliseconds job_thread_idle{10'000};
    // Bound of a request head; a longer one is refused and the connection closed.
    std::uint32_t header_limit = 16 * 1024;
    // The origins the user allows (the settings file's `allowed_origin` lines); without a
    // source, or with no such line, every origin is served.
    OriginSource allowed_origins;
};

// One worker per logical processor, two when the count is unknown.
unsigned default_worker_count();

}  // namespace agente::http
