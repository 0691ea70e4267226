/*
 * Tests the HTTP body decoder made by make_body_decoder against bodies packed by the test
 * compressor for each content-encoding. The decode helper acts like the network: it feeds slices
 * through feed and calls finish only after every feed returned ok, so each test uses the same call
 * order. The cases cover round trips at many split sizes, a limit that is inclusive and stops a
 * compression bomb early, output that ends on the decoders' step boundary, damaged input refused
 * with a reason, and which encoding names get a decoder at all.
 */
#include <gtest/gtest.h>

#include "compress.hpp"
#include "http/body_decoder.hpp"

namespace agente::http {
namespace {

using Status = BodyDecoder::Status;

// Feeds `input` in pieces of `piece` bytes, as the network would deliver it.
Status decode(BodyDecoder& decoder, std::string_view input, std::size_t piece, std::string& out) {
    // The last slice may be shorter than piece, because substr stops at the end of the input; a
    // piece equal to the input size feeds everything in one call.
    for (std::size_t at = 0; at < input.size(); at += piece) {
        Status s = decoder.feed(input.substr(at, piece), out);
        // Returning at the first non-ok status means finish is never called on a decoder that has
        // already failed or overflowed.
        if (s != Status::ok) return s;
    }
    return decoder.finish(out);
}

// deflate-raw is not a header value: it is raw deflate data that a client still labels deflate, so
// header_name maps it back to deflate.
const char* const ENCODINGS[] = {"gzip", "deflate", "deflate-raw", "br", "zstd"};

std::string header_name(std::string_view encoding) {
    return encoding == "deflate-raw" ? "deflate" : std::string(encoding);
}

TEST(BodyDecoder, EachEncodingRoundTripsInAnySplit) {
    std::string data;
    // Over a hundred kilobytes of varied comma-separated numbers, well under the 2 MiB limit used
    // below.
    for (int i = 0; i < 20'000; ++i) data += std::to_string(i * 7919 % 10007) + ",";
    for (const char* encoding : ENCODINGS) {
        std::string packed = testing::compress(encoding, data);
        // Pieces of 1 and 7 bytes split the stream's header, blocks and trailer at odd offsets;
        // 4096 bytes and the whole size cover large feeds.
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, packed.size()}) {
            auto decoder = make_body_decoder(header_name(encoding), 1 << 21);
            std::string out;
            ASSERT_EQ(decode(*decoder, packed, piece, out), Status::ok) << encoding << " " << piece;
            EXPECT_EQ(out, data) << encoding << " " << piece;
        }
    }
}

TEST(BodyDecoder, BombIsCutOffAtTheLimitWithoutInflatingWhole) {
    const std::size_t limit = 2'097'152;
    std::string zeros(64 << 20, '\0');  // 64 MiB that packs into a few kilobytes
    for (const char* encoding : ENCODINGS) {
        std::string packed = testing::compress(encoding, zeros);
        auto decoder = make_body_decoder(header_name(encoding), limit);
        std::string out;
        EXPECT_EQ(decode(*decoder, packed, 65536, out), Status::overflow) << encoding;
        EXPECT_LE(out.size(), limit) << encoding;
        // The capacity bound shows the decoder stopped writing near the limit instead of buffering
        // all 64 MiB and trimming afterwards.
        EXPECT_LE(out.capacity(), 2 * limit) << encoding;
    }
}

TEST(BodyDecoder, ExactlyTheLimitFits) {
    std::string data(1000, 'x');
    // The limit is inclusive: a 1000-byte body fits a limit of 1000 and overflows a limit of 999.
    for (const char* encoding : {"identity", "gzip", "br", "zstd"}) {
        std::string packed =
            encoding == std::string("identity") ? data : testing::compress(encoding, data);
        auto fits = make_body_decoder(encoding, 1000);
        std::string out;
        EXPECT_EQ(decode(*fits, packed, 100, out), Status::ok) << encoding;
        auto over = make_body_decoder(encoding, 999);
        out.clear();
        EXPECT_EQ(decode(*over, packed, 100, out), Status::overflow) << encoding;
    }
}

// The decoders write in 16 KiB steps: a body that fills its last step exactly ends on a step
// boundary, where a frame's end must still be seen as the end. 2 MiB is also the body limit.
TEST(BodyDecoder, SizesThatFillTheLastStepExactlyDecode) {
    for (std::size_t size :
         {std::size_t{16 * 1024}, std::size_t{48 * 1024}, std::size_t{2'097'152}}) {
        std::string data(size, 'a');
        // Every 97th byte varies, so the data is not one long run, while the size stays exact.
        for (std::size_t i = 0; i < size; i += 97) data[i] = static_cast<char>('b' + i % 13);
        for (const char* encoding : ENCODINGS) {
            std::string packed = testing::compress(encoding, data);
            for (std::size_t piece : {std::size_t{1000}, packed.size()}) {
                auto decoder = make_body_decoder(header_name(encoding), 2'097'152);
                std::string out;
                EXPECT_EQ(decode(*decoder, packed, piece, out), Status::ok)
                    << encoding << " " << size << " " << piece << ": " << decoder->reason();
                EXPECT_EQ(out.size(), size) << encoding << " " << size << " " << piece;
            }
        }
    }
}

TEST(BodyDecoder, CorruptTruncatedOrTrailingDataIsAnError) {
    std::string data = R"({"serial":"s","frase":"f"})";
    for (const char* encoding : ENCODINGS) {
        std::string packed = testing::compress(encoding, data);
        std::string name = header_name(encoding);
        struct Case {
            std::string what;
            std::string input;
        };
        std::string corrupt = packed;
        // XOR-flipping two adjacent middle bytes damages the compressed content and mostly leaves
        // the stream's start and end as they were.
        corrupt[corrupt.size() / 2] ^= 0x55;
        corrupt[corrupt.size() / 2 + 1] ^= 0x55;
        const Case cases[] = {
            {"garbage", "this is not compressed at all"},
            {"truncated", packed.substr(0, packed.size() - 3)},
            {"trailing", packed + "junk"},
            {"corrupt", corrupt},
        };
        for (const auto& c : cases) {
            auto decoder = make_body_decoder(name, 1 << 21);
            std::string out;
            Status s = decode(*decoder, c.input, 5, out);
            // zstd finds no frame in plain text; a damaged checksum-less stream may also inflate
            // to other bytes, which the JSON parse then refuses: both count as refused.
            if (s == Status::ok) {
                EXPECT_NE(out, data) << encoding << " " << c.what;
            } else {
                EXPECT_EQ(s, Status::error) << encoding << " " << c.what;
                EXPECT_FALSE(decoder->reason().empty());
            }
        }
    }
}

TEST(BodyDecoder, IdentityIsReadAsItIsAndOtherCodingsHaveNoDecoder) {
    // An empty name, and identity in any letter case, pass bytes through unchanged, still under
    // the limit.
    for (const char* encoding : {"", "identity", "IDENTITY"}) {
        auto decoder = make_body_decoder(encoding, 100);
        ASSERT_TRUE(decoder) << encoding;
        std::string out;
        EXPECT_EQ(decode(*decoder, "abc", 1, out), Status::ok);
        EXPECT_EQ(out, "abc");
    }
    // A list of codings, a parameter or a trailing comma is not one known name, so no decoder is
    // made.
    for (const char* encoding : {"x-unknown", "compress", "gzip, br", "gzip;q=1", "identity,"})
        EXPECT_FALSE(make_body_decoder(encoding, 100)) << encoding;
    // Compressed coding names are also matched without regard to letter case.
    auto upper = make_body_decoder("GZIP", 100);
    std::string out;
    EXPECT_EQ(decode(*upper, testing::compress("gzip", "abc"), 3, out), Status::ok);
    EXPECT_EQ(out, "abc");
}

}  // namespace
}  // namespace agente::http
