// libFuzzer target for the checks a PDF meets before qpdf reads any of it (predictor rows,
// compressed structures inflated under their bound, the weight of what qpdf would parse), on the
// bytes as received: no Base64 round and no qpdf load, so every run reaches the raw scanner.
#include <cstdint>

#include "assinatura/pdf/input_bounds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    (void)agente::check_raw_input({bytes, size});
    return 0;
}
