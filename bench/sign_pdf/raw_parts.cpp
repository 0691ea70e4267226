// raw_parts MODULE PIN IN.pdf RUNS   the raw cost of what a /sign_pdf of IN cannot avoid, each
//                                   part's median in microseconds on one line: Base64 decode of
//                                   the request text, SHA-256 of the file, one signature on the
//                                   token's first key (container included), Base64 encode of
//                                   the file
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "assinatura/token/sign_digest_on_token.hpp"
#include "assinatura/token/token_operations.hpp"
#include "utils/base64.hpp"

namespace {

// Runs `step` `runs` times and times each run in microseconds with the steady clock. It sorts the
// times and returns the middle one; with an even count it takes the upper of the two middles, so
// 5, 3, 9, 4 sorts to 3, 4, 5, 9 and returns 5. It expects `runs` to be at least one.
template <class Step>
long long median_us(int runs, Step step) {
    std::vector<long long> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: raw_parts MODULE PIN IN.pdf RUNS\n";
        return 2;
    }
    // std::stoi throws when RUNS is not a number.
    const int runs = std::stoi(argv[4]);
    std::ifstream in(argv[3], std::ios::binary);
    // Reads the whole file; a path that cannot be opened gives an empty string here, not an error.
    const std::string pdf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pdf.data()),
                                              pdf.size());
    // The text is encoded once, outside the timing, so the decode step times only the decoding.
    const std::string text = agente::base64_encode(bytes);

    // Loads the module, opens the first slot and logs in with the PIN, then takes the first
    // private key and the first certificate; any step that fails prints its error and exits with
    // 1.
    auto module = agente::load_token_module(argv[1]);
    if (!module) return std::cerr << module.error() << "\n", 1;
    auto slots = agente::list_token_slots(**module);
    if (!slots || slots->empty()) return std::cerr << "no token\n", 1;
    auto session = agente::open_token_session(*module, slots->front());
    if (!session) return std::cerr << session.error() << "\n", 1;
    if (auto login = agente::login_token_user(*session, std::string_view(argv[2])); !login)
        return std::cerr << login.error() << "\n", 1;
    auto keys = agente::find_token_objects(*session, CKO_PRIVATE_KEY);
    auto certificates = agente::find_token_objects(*session, CKO_CERTIFICATE);
    if (!keys || keys->empty() || !certificates || certificates->empty())
        return std::cerr << "no key or certificate\n", 1;
    // Only the certificate's CKA_VALUE is read, and sign_digest_on_token receives it together with
    // the key to build the container.
    const std::array<CK_ATTRIBUTE_TYPE, 1> value = {CKA_VALUE};
    auto certificate = agente::read_object_attributes(*session, certificates->front(), value);
    if (!certificate || !(*certificate)[0]) return std::cerr << "no certificate value\n", 1;

    // The hash step writes this buffer and the sign step signs whatever it holds, so the hash must
    // be timed before the signature for the signature to be over the file's real SHA-256.
    std::array<std::uint8_t, 32> digest{};
    const long long decode = median_us(runs, [&] { (void)agente::base64_decode(text); });
    const long long hash = median_us(runs, [&] {
        unsigned int length = 0;
        EVP_Digest(pdf.data(), pdf.size(), digest.data(), &length, EVP_sha256(), nullptr);
    });
    const long long sign = median_us(runs, [&] {
        (void)agente::sign_digest_on_token(digest, *(*certificate)[0], *session, keys->front());
    });
    const long long encode = median_us(runs, [&] { (void)agente::base64_encode(bytes); });
    // The total adds up the four medians; it is not the median of whole runs.
    std::printf("decode=%lld sha256=%lld sign=%lld encode=%lld total=%lld\n", decode, hash, sign,
                encode, decode + hash + sign + encode);
    // Logs out only on the success path.
    agente::logout_token_user(*session);
    return 0;
}
