// sign_pdf_run SERIAL IN.pdf OUT.pdf [RUNS]   signs IN RUNS times (default 1) in this process with
//                                             the token's key, prints each run's latency in
//                                             microseconds, writes the last result to OUT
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
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: sign_pdf_run SERIAL IN.pdf OUT.pdf [RUNS]\n";
        return 2;
    }
    const std::string serial = argv[1];
    const int runs = argc == 5 ? std::stoi(argv[4]) : 1;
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
        result = agente::sign_pdf_with_token(serial, text);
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
