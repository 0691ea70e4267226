/*
 * Packs test bodies the way a client would, in one whole-buffer call each: zlib for gzip,
 * zlib-wrapped deflate and raw deflate, Brotli for br, and Zstandard for zstd. Any other encoding
 * name throws.
 */
#include "compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace agente::testing {
namespace {

// window_bits picks the wrapper by zlib's convention: 15 plus 16 writes a gzip header and trailer,
// 15 writes a zlib wrapper, and -15 writes raw deflate data.
std::string zlib_compress(std::string_view data, int window_bits) {
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer holds deflateBound's worst case plus some slack, so a single Z_FINISH call can
    // write the whole stream; total_out then trims the buffer.
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

}  // namespace

std::string compress(std::string_view encoding, std::string_view data) {
    if (encoding == "gzip") return zlib_compress(data, 15 + 16);
    if (encoding == "deflate") return zlib_compress(data, 15);
    if (encoding == "deflate-raw") return zlib_compress(data, -15);
    if (encoding == "br") {
        std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
        // size goes in as the buffer's capacity and comes back as the number of bytes written.
        std::size_t size = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }
    if (encoding == "zstd") {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        // ZSTD_compress returns the compressed length, which trims the buffer directly; 3 is the
        // compression level.
        out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
        return out;
    }
    throw std::runtime_error("unknown encoding");
}

}  // namespace agente::testing
