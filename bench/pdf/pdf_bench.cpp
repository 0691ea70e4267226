// Latency of load_pdf_document + sign_pdf_document on a 20 KB and a 1.4 MB PDF.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>

#include "assinatura/pdf/sign_pdf_document.hpp"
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

}  // namespace

BENCHMARK_MAIN();
