#pragma once

#include <cstddef>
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

  protected:
    std::string reason_;
};

// gzip, deflate, br and zstd (case-insensitive) get their decoder; "identity", or no
// content-encoding, is read as it is. Any other coding has no decoder (null): read as it is, the
// body would be misread.
std::unique_ptr<BodyDecoder> make_body_decoder(std::string_view content_encoding,
                                               std::size_t limit);

}  // namespace agente::http
