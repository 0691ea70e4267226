#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace agente::http {

// Decodes a request body as it arrives, appending to `out` and never letting it grow past
// `limit`: a small compressed body that inflates beyond it is cut off there.
class BodyDecoder {
  public:
    enum class Status { ok, overflow, error };

    virtual ~BodyDecoder() = default;
    // Feeds the next piece of the body. On error, `reason()` says why.
    virtual Status feed(std::string_view in, std::string& out) = 0;
    // Called once the body has ended: a truncated stream is an error.
    virtual Status finish(std::string& out) = 0;
    const std::string& reason() const { return reason_; }

    // Streams the decoded body out instead of keeping it whole: once `out` holds `threshold`
    // bytes they are handed to `sink` and `out` is cleared, the limit still counting every byte
    // decoded. A sink that fails (returns false) makes the feed an error.
    using Sink = std::function<bool(std::string_view)>;
    void stream_to(std::size_t threshold, Sink sink) {
        threshold_ = threshold;
        sink_ = std::move(sink);
    }

  protected:
    explicit BodyDecoder(std::size_t limit) : limit_(limit) {}
    // Appends decoded bytes if they fit under the limit, draining `out` into the sink when full.
    Status put(std::string& out, const char* data, std::size_t size);

    std::string reason_;
    std::size_t limit_;

  private:
    std::size_t drained_ = 0;
    std::size_t threshold_ = 0;
    Sink sink_;
};

// gzip, deflate, br and zstd (case-insensitive) get their decoder; "identity", or no
// content-encoding, is read as it is. Any other coding has no decoder (null): read as it is, the
// body would be misread.
std::unique_ptr<BodyDecoder> make_body_decoder(std::string_view content_encoding,
                                               std::size_t limit);

}  // namespace agente::http
