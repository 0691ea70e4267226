#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>

#include "assinatura/store/handles.hpp"
#include "assinatura/store/private_key.hpp"
#include "assinatura/store/store.hpp"
#include "utils/base64.hpp"
#include "utils/serial.hpp"
#include "utils/trace.hpp"

namespace agente {
namespace {

constexpr std::size_t kSha256Size = 32;

// Keeps the user's foreground window (or the desktop) in front while a provider may show its
// PIN dialog. Failures of these calls change nothing for the operation.
HWND remember_window() {
    if (HWND window = GetForegroundWindow()) {
        SetForegroundWindow(window);
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        return window;
    }
    return GetDesktopWindow();
}

void bring_forward(HWND window) {
    SetForegroundWindow(window);
    BringWindowToTop(window);
}

}  // namespace

Result<StoreSignature> sign_bytes_with_store(const std::string& serial,
                                             const std::string& digest_base64) {
    using namespace store;
    trace("Usando Windows Certificate Store...");
    auto digest = base64_decode(digest_base64);
    if (!digest) return fail("Erro ao decodificar Base64: " + digest.error());
    // The provider reads exactly 32 bytes as the hash value: anything else would have it sign
    // bytes the caller never sent, or read past the end of the buffer.
    if (digest->size() != kSha256Size) {
        return fail("Hash SHA-256 inválido: esperados 32 bytes, recebidos " +
                    std::to_string(digest->size()) + " bytes");
    }

    trace("Abrindo certificate store...");
    StoreHandle handle(CertOpenSystemStoreW(0, L"MY"));
    if (!handle) return fail("Falha ao abrir o certificate store: " + windows_error_text());

    CertificateContext context;
    std::string selected_serial;
    {
        CertificateWalk walk(handle.get());
        while (PCCERT_CONTEXT candidate = walk.next()) {
            auto text = matching_serial_text(
                std::span<const unsigned char>(candidate->pbCertEncoded, candidate->cbCertEncoded),
                serial);
            if (!text) continue;
            selected_serial = std::move(*text);
            context = walk.take();
            break;
        }
    }
    if (!context) return fail("Certificado com serial " + serial + " não encontrado");
    trace("Certificado encontrado com serial: " + selected_serial);
    const std::vector<std::uint8_t> der(
        context.get()->pbCertEncoded, context.get()->pbCertEncoded + context.get()->cbCertEncoded);

    trace("Obtendo chave privada do certificado...");
    const HWND window = remember_window();

    DWORD size = 0;
    if (!CertGetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &size)) {
        return fail("Erro ao obter tamanho da propriedade: " + windows_error_text());
    }
    // Zeroed and aligned for the structure at its head; the strings it points to follow it.
    const std::size_t words =
        (std::max<std::size_t>(size, sizeof(CRYPT_KEY_PROV_INFO)) + sizeof(std::max_align_t) - 1) /
        sizeof(std::max_align_t);
    auto buffer = std::make_unique<std::max_align_t[]>(words);
    std::fill_n(reinterpret_cast<unsigned char*>(buffer.get()), words * sizeof(std::max_align_t),
                0);
    if (!CertGetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID, buffer.get(),
                                           &size)) {
        return fail("Erro ao obter propriedade: " + windows_error_text());
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.get());

    bring_forward(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Provider type 0 is a CNG key storage provider, which CryptAcquireContextW cannot open: the
    // key is reached through the certificate and signs through NCrypt, big-endian already.
    if (info->dwProvType == 0) {
        auto key = PrivateKey::acquire(context.get());
        if (!key || !key->is_ncrypt()) return fail("Falha ao acessar o provedor criptográfico");
        trace("Assinando dados...");
        bring_forward(window);
        auto signature = sign_digest_with_ncrypt(key->ncrypt_key(), *digest);
        if (!signature) return fail("Falha ao assinar os dados: " + signature.error());
        trace("Assinatura concluída com sucesso!");
        return StoreSignature{base64_encode(*signature), base64_encode(der)};
    }

    HCRYPTPROV raw_provider = 0;
    if (!CryptAcquireContextW(&raw_provider, info->pwszContainerName, info->pwszProvName,
                              info->dwProvType, 0)) {
        return fail("Falha ao acessar o provedor criptográfico");
    }
    ProviderHandle provider(raw_provider);

    trace("Preparando dados para assinatura...");
    HCRYPTHASH raw_hash = 0;
    if (!CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, &raw_hash)) {
        return fail("Falha ao criar hash object");
    }
    HashHandle hash(raw_hash);
    if (!CryptSetHashParam(hash.get(), HP_HASHVAL, digest->data(), 0)) {
        return fail("Falha ao definir valor do hash");
    }

    trace("Assinando dados...");
    bring_forward(window);
    DWORD length = 0;
    if (!CryptSignHashW(hash.get(), info->dwKeySpec, nullptr, 0, nullptr, &length)) {
        return fail("Falha ao obter tamanho da assinatura");
    }
    std::vector<std::uint8_t> signature(length, 0);
    DWORD written = length;
    if (!CryptSignHashW(hash.get(), info->dwKeySpec, nullptr, 0, signature.data(), &written)) {
        return fail("Falha ao assinar os dados");
    }
    signature.resize(std::min(length, written));
    std::ranges::reverse(signature);  // CryptoAPI's least-significant-first to PKCS #1 order
    trace("Assinatura concluída com sucesso!");

    hash.reset();
    provider.reset();
    context.reset();
    handle.reset();
    return StoreSignature{base64_encode(signature), base64_encode(der)};
}

}  // namespace agente
