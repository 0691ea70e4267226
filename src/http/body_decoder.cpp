/*
 * Builds one request-body decoder per content coding behind a single interface. Every decoder
 * passes its output through BodyDecoder::put, which enforces the limit over both what out holds
 * and what a sink has already drained. The compressed decoders inflate into a fixed 16 KiB chunk
 * and loop until the input is used up, so each put adds at most one chunk. They reject data after
 * the stream's end, and finish reports a stream that never ended. Errors set reason_, but an
 * overflow leaves it as it was.
 */
#include "http/body_decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "utils/text.hpp"

namespace agente::http {
namespace {

constexpr std::size_t CHUNK = 16 * 1024;

class IdentityDecoder final : public BodyDecoder {
  public:
    explicit IdentityDecoder(std::size_t limit) : BodyDecoder(limit) {}
    Status feed(std::string_view in, std::string& out) override {
        return put(out, in.data(), in.size());
    }
    Status finish(std::string&) override { return Status::ok; }
};

// Shared loop of the streaming decoders: each step writes at most one chunk, which is appended
// only if it fits under the limit.
class StreamDecoder : public BodyDecoder {
  public:
    explicit StreamDecoder(std::size_t limit) : BodyDecoder(limit) {}

  protected:
    Status append(std::string& out, const char* data, std::size_t size) {
        return put(out, data, size);
    }
    Status fail(std::string text) {
        reason_ = std::move(text);
        return Status::error;
    }
    std::array<char, CHUNK> chunk_{};
    bool ended_ = false;
};

class ZlibDecoder final : public StreamDecoder {
  public:
    ZlibDecoder(std::size_t limit, bool gzip) : StreamDecoder(limit), gzip_(gzip) {}
    ~ZlibDecoder() override {
        if (initialised_) inflateEnd(&stream_);
    }

    Status feed(std::string_view in, std::string& out) override {
        if (in.empty()) return Status::ok;
        // ended_ is set only at the stream's end marker. Non-empty data after it is an error,
        // while empty feeds return before this check.
        if (ended_) return fail("dados após o fim do fluxo comprimido");
        if (!initialised_) {
            // "deflate" is the zlib format; some clients send raw deflate data, told apart by the
            // zlib header check.
            int bits = 15 + 16;
            // windowBits 15+16 makes zlib accept only a gzip wrapper. For deflate, the wrapper is
            // chosen once, on the first non-empty piece.
            if (!gzip_) {
                auto b0 = static_cast<unsigned char>(in[0]);
                // The first byte's low nibble must be method 8, and the first two bytes read
                // big-endian must be a multiple of 31; with only one byte so far, just the method
                // is checked. Example: 78 9C is 0x789C = 30876 = 31 × 996, so zlib (15); anything
                // else is raw deflate (-15).
                bool zlib_header =
                    (b0 & 0x0f) == 8 &&
                    (in.size() < 2 || ((b0 << 8) | static_cast<unsigned char>(in[1])) % 31 == 0);
                bits = zlib_header ? 15 : -15;
            }
            if (inflateInit2(&stream_, bits) != Z_OK)
                return fail("zlib: falha ao iniciar o descompressor");
            initialised_ = true;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream_.avail_in = static_cast<uInt>(in.size());
        while (true) {
            stream_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
            stream_.avail_out = static_cast<uInt>(chunk_.size());
            int rc = inflate(&stream_, Z_NO_FLUSH);
            // Z_BUF_ERROR means no progress was possible this round and is not treated as a
            // failure.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return fail(std::string(gzip_ ? "gzip" : "deflate") + ": " +
                            (stream_.msg ? stream_.msg : "dados inválidos"));
            std::size_t produced = chunk_.size() - stream_.avail_out;
            if (append(out, chunk_.data(), produced) == Status::overflow) return Status::overflow;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (stream_.avail_in != 0) return fail("dados após o fim do fluxo comprimido");
                return Status::ok;
            }
            // A chunk filled to its last byte may leave more output pending, so the loop runs
            // again; a partly filled chunk means inflate has taken all the input.
            if (stream_.avail_out != 0) return Status::ok;  // all input taken
        }
    }

    Status finish(std::string&) override {
        // An empty compressed body never reaches the end marker, so it fails here.
        if (!ended_) return fail("fluxo comprimido incompleto");
        return Status::ok;
    }

  private:
    bool gzip_;
    bool initialised_ = false;
    z_stream stream_{};
};

class BrotliDecoder final : public StreamDecoder {
  public:
    explicit BrotliDecoder(std::size_t limit)
        : StreamDecoder(limit), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

    Status feed(std::string_view in, std::string& out) override {
        if (in.empty()) return Status::ok;
        if (ended_) return fail("dados após o fim do fluxo comprimido");
        // BrotliDecoderCreateInstance may give null; that failure is reported on the first
        // non-empty feed.
        if (!state_) return fail("br: falha ao iniciar o descompressor");
        auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t avail_in = in.size();
        while (true) {
            auto next_out = reinterpret_cast<std::uint8_t*>(chunk_.data());
            std::size_t avail_out = chunk_.size();
            auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
            if (rc == BROTLI_DECODER_RESULT_ERROR)
                return fail(std::string("br: ") +
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
            if (append(out, chunk_.data(), chunk_.size() - avail_out) == Status::overflow)
                return Status::overflow;
            if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
                ended_ = true;
                if (avail_in != 0) return fail("dados após o fim do fluxo comprimido");
                return Status::ok;
            }
            // NEEDS_MORE_INPUT means this piece is used up. The remaining result,
            // NEEDS_MORE_OUTPUT, loops to drain another chunk.
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Status::ok;
        }
    }

    Status finish(std::string&) override {
        if (!ended_) return fail("fluxo comprimido incompleto");
        return Status::ok;
    }

  private:
    BrotliDecoderState* state_;
};

class ZstdDecoder final : public StreamDecoder {
  public:
    explicit ZstdDecoder(std::size_t limit) : StreamDecoder(limit), stream_(ZSTD_createDStream()) {
        // Bounds the window a frame may ask for (8 MiB), so a hostile header cannot make the
        // decoder allocate a huge window.
        if (stream_) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23);
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    Status feed(std::string_view in, std::string& out) override {
        // Unlike the other decoders, empty input is passed on to zstd too. Frames that follow one
        // another in one body are decoded in turn.
        if (!stream_) return fail("zstd: falha ao iniciar o descompressor");
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        while (true) {
            ZSTD_outBuffer output{chunk_.data(), chunk_.size(), 0};
            const std::size_t taken_before = input.pos;
            std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
            if (ZSTD_isError(rc)) return fail(std::string("zstd: ") + ZSTD_getErrorName(rc));
            if (append(out, chunk_.data(), output.pos) == Status::overflow) return Status::overflow;
            // 0 means a frame ended with all its output flushed. A call after that with nothing
            // left to take only reports that a next frame may start: it does not reopen the one
            // that ended.
            if (rc == 0)
                frame_done_ = true;
            else if (input.pos != taken_before || output.pos != 0)
                frame_done_ = false;
            // Decoding stops once all input is taken and either a frame has ended or the last call
            // left room in the chunk, so zstd had nothing more to flush; a full chunk loops again.
            if (input.pos == input.size && (rc == 0 || output.pos < output.size)) return Status::ok;
        }
    }

    Status finish(std::string&) override {
        // frame_done_ follows the last call that made progress, so a body cut off inside a second
        // frame fails even though the first frame ended.
        if (!frame_done_) return fail("fluxo comprimido incompleto");
        return Status::ok;
    }

  private:
    ZSTD_DStream* stream_;
    bool frame_done_ = false;
};

}  // namespace

BodyDecoder::Status BodyDecoder::put(std::string& out, const char* data, std::size_t size) {
    // Room left is limit_ minus the drained bytes and what out holds, so size is never added to
    // anything here. Example: a limit of 100, with 60 drained and 30 in out, leaves 10, so 11
    // bytes overflow and none are appended.
    if (size > limit_ - drained_ - out.size()) return Status::overflow;
    out.append(data, size);
    // Without a sink, out only grows. With one, all of out is handed over once it reaches
    // threshold_, so a threshold of 0 drains on every put.
    if (sink_ && out.size() >= threshold_) {
        if (!sink_(out)) {
            reason_ = "falha ao gravar o arquivo temporário";
            return Status::error;
        }
        drained_ += out.size();
        out.clear();
    }
    return Status::ok;
}

std::unique_ptr<BodyDecoder> make_body_decoder(std::string_view content_encoding,
                                               std::size_t limit) {
    // A list of codings such as "gzip, br" matches none of these names and gets null.
    std::string encoding = ascii_lowercase(content_encoding);
    if (encoding == "gzip") return std::make_unique<ZlibDecoder>(limit, true);
    if (encoding == "deflate") return std::make_unique<ZlibDecoder>(limit, false);
    if (encoding == "br") return std::make_unique<BrotliDecoder>(limit);
    if (encoding == "zstd") return std::make_unique<ZstdDecoder>(limit);
    if (encoding.empty() || encoding == "identity") return std::make_unique<IdentityDecoder>(limit);
    return nullptr;
}

}  // namespace agente::http
