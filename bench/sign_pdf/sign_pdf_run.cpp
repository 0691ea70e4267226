// sign_pdf_run SERIAL IN.pdf OUT.pdf [RUNS [fresh]]
//     signs IN RUNS times (default 1) in this process with the token's key, prints each run's
//     latency in microseconds, writes the last result to OUT. The runs share one module registry,
//     as the agent's do (the module is loaded and initialised by the first run only); with
//     "fresh" each run loads, initialises and finalises the module anew.
// sign_pdf_run                                does nothing (the idle process, for peak RSS)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "assinatura/sign_pdf/sign_pdf_with_token.hpp"
#include "utils/base64.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // as the agent sets it
#endif
    if (argc == 1) return 0;
    if (argc < 4 || argc > 6) {
        std::cerr << "usage: sign_pdf_run SERIAL IN.pdf OUT.pdf [RUNS [fresh]]\n";
        return 2;
    }
    const std::string serial = argv[1];
    const int runs = argc >= 5 ? std::stoi(argv[4]) : 1;
    const bool fresh_modules = argc == 6 && std::string(argv[5]) == "fresh";
    agente::ModuleRegistry modules;
    // As the agent receives it: the Base64 text of the request, a copy of which each run takes.
    std::string text;
    {
        std::ifstream in(argv[2], std::ios::binary);
        std::string pdf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        text = agente::base64_encode(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()));
    }
    agente::Result<std::string> result;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        result = fresh_modules ? agente::sign_pdf_with_token(serial, text)
                               : agente::sign_pdf_with_token(modules, serial, text);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!result) return std::cerr << result.error() << "\n", 1;
        std::printf("%lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }
    auto signed_pdf = agente::base64_decode(*result);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(signed_pdf->data()),
               static_cast<std::streamsize>(signed_pdf->size()));
    return 0;
}
