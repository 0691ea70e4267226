// Latency of load_pdf_document + sign_pdf_document on a 20 KB and a 1.4 MB PDF, and on a real
// 1.4 MB manual (valgrind's, from Debian's valgrind package) without and with a visible stamp.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>

#include <array>
#include <cstdlib>

#include "assinatura/pdf/sign_pdf_document.hpp"
#include "assinatura/stamp/stamp_placement.hpp"
#include "assinatura/stamp/stamp_text.hpp"
#include "bench_support.hpp"
#include "utils/base64.hpp"

namespace {

void BM_SignPdf(benchmark::State& state) {
    const std::string pdf = agente::bench::pdf::make_pdf(static_cast<std::size_t>(state.range(0)));
    const std::string text = agente::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    const agente::ContainerSigner signer = agente::bench::pdf::make_openssl_signer();
    // The traces would flood the report.
    std::FILE* null = std::freopen("/dev/null", "w", stderr);
    for (auto _ : state) {
        auto document = agente::load_pdf_document(text);
        auto signed_text = agente::sign_pdf_document(std::move(*document), signer);
        if (!signed_text) state.SkipWithError(signed_text.error().c_str());
        benchmark::DoNotOptimize(signed_text);
    }
    (void)null;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(pdf.size()));
}
BENCHMARK(BM_SignPdf)->Arg(20'000)->Arg(1'400'000)->Unit(benchmark::kMillisecond);

// The manual as Debian's valgrind package installs it, decompressed; empty when not installed.
std::string read_manual() {
    std::string pdf;
    if (std::FILE* pipe =
            ::popen("zcat /usr/share/doc/valgrind/valgrind_manual.pdf.gz 2>/dev/null", "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            pdf.append(buffer, n);
        ::pclose(pipe);
    }
    return pdf;
}

// Arg 0: invisible; arg 1: the default stamp on the last page (its text made from the signer's
// certificate, as a run does). The anchor is arg 0, measured in the same run; `signed_bytes` is
// the output's size, whose difference is what the stamp adds to the file.
void BM_SignManual(benchmark::State& state) {
    static const std::string pdf = read_manual();
    if (pdf.empty()) {
        state.SkipWithError("valgrind's manual is not installed (apt install valgrind)");
        return;
    }
    const std::string text = agente::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    const agente::ContainerSigner signer = agente::bench::pdf::make_openssl_signer();
    const bool stamped = state.range(0) != 0;
    const agente::StampHolder holder{"JOSÉ DA CONCEIÇÃO", "123.456.789-01"};
    std::FILE* null = std::freopen("/dev/null", "w", stderr);
    std::size_t signed_size = 0;
    for (auto _ : state) {
        auto document = agente::load_pdf_document(text);
        std::optional<agente::Stamp> stamp;
        if (stamped) {
            auto placement = agente::place_stamp(*document->qpdf, {});
            const auto now = std::chrono::system_clock::now();
            stamp = agente::Stamp{*placement,
                                  agente::stamp_lines(holder, now, agente::local_utc_offset(now))};
        }
        auto signed_text = agente::sign_pdf_document(
            std::move(*document), signer, std::chrono::system_clock::now(),
            agente::SignatureKind::pkcs7, stamp ? &*stamp : nullptr);
        if (!signed_text) state.SkipWithError(signed_text.error().c_str());
        signed_size = signed_text->size() / 4 * 3;
        benchmark::DoNotOptimize(signed_text);
    }
    (void)null;
    state.counters["signed_bytes"] = static_cast<double>(signed_size);
}
BENCHMARK(BM_SignManual)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a stamp adds to a run, alone: placing it on the manual's last page, its lines, and its
// objects (the font subset, compressed, among them). On a loaded machine the difference of the
// two runs above drowns in noise; this is the part that differs.
void BM_StampOnManual(benchmark::State& state) {
    static const std::string pdf = read_manual();
    if (pdf.empty()) {
        state.SkipWithError("valgrind's manual is not installed (apt install valgrind)");
        return;
    }
    const std::string text = agente::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    std::FILE* null = std::freopen("/dev/null", "w", stderr);
    auto document = agente::load_pdf_document(text);
    const agente::StampHolder holder{"JOSÉ DA CONCEIÇÃO", "123.456.789-01"};
    std::size_t added = 0;
    for (auto _ : state) {
        auto placement = agente::place_stamp(*document->qpdf, {});
        const auto now = std::chrono::system_clock::now();
        const agente::Stamp stamp{*placement,
                                  agente::stamp_lines(holder, now, agente::local_utc_offset(now))};
        auto objects = agente::stamp_objects(stamp, 100000);
        if (!objects) state.SkipWithError(objects.error().c_str());
        added = 0;
        for (const auto& [number, body] : objects->bodies) added += body.size();
        benchmark::DoNotOptimize(objects);
    }
    (void)null;
    state.counters["object_bytes"] = static_cast<double>(added);
}
BENCHMARK(BM_StampOnManual)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
