// POST /sign_pdf with the document itself as the body, through the agent's binary with a SoftHSM2
// token: every input is signed by an update that keeps its bytes, the answer passes the
// validators, and the temporary files go on every path.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "compress.hpp"
#include "raw_client.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "test_support.hpp"
#include "utils/serial.hpp"
#include "wait.hpp"

namespace agente {
namespace {

using namespace agente::testing::token;
namespace pdf = agente::testing::pdf;

// status comes from curl's -w output and body from its output file; status stays 0 when curl
// reports no leading digits.
struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
};

// The agent with a token holding one key and certificate, its settings and its cache folder.
struct Agent {
    // Members are built in declaration order, so dir must come before config and hsm, which both
    // take paths from it.
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
    SoftHsm hsm{dir / "hsm"};
    std::string serial;
    // Optional so that the process starts only at the end of the constructor, after the token and
    // the settings file exist.
    std::optional<testing::AgentProcess> process;

    // extra_settings is appended as extra lines of the settings file; before_start receives the
    // temporary folder before the agent starts, so a test can leave files there.
    explicit Agent(const std::string& extra_settings = "",
                   const std::function<void(const fs::path&)>& before_start = {}) {
        hsm.init_token("Token");
        // The key and certificate are added under "01"; the certificate's DER is parsed only to
        // learn the serial that every request names.
        auto der = hsm.add_key_and_certificate("Token", "rsa:2048", "01");
        const unsigned char* cursor = der.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        serial = serial_text(certificate);
        X509_free(certificate);
        fs::create_directories(dir / "agente-pki");
        // Each written setting ends in a newline, so the lines of extra_settings start on lines of
        // their own.
        write_text(settings::settings_file_path(),
                   "pkcs11_module = " + SOFTHSM_MODULE + "\ntoken_pin = " + USER_PIN +
                       "\nicp_brasil_policy = PA_PAdES_AD_RB_v1_0\n" + extra_settings);
        ::chmod(settings::settings_file_path().c_str(), 0600);
        if (before_start) before_start(temp_folder());
        // The agent's cache home is dir / "cache", which is the folder temp_folder() builds on.
        process.emplace(AGENTE_BINARY,
                        testing::AgentHomes{.data = dir / "data",
                                            .config = dir.path(),
                                            .softhsm_conf = hsm.dir() / "softhsm2.conf",
                                            .cache = dir / "cache"});
    }
    fs::path temp_folder() const { return dir / "cache" / "agente-pki" / "tmp"; }
    // The error_code overloads make a missing or unreadable folder count as 0 instead of throwing.
    std::size_t temp_files() const {
        std::error_code error;
        std::size_t count = 0;
        for (fs::directory_iterator it(temp_folder(), error), end; !error && it != end;
             it.increment(error))
            ++count;
        return count;
    }

    // curl posting `body` as a PDF to /sign_pdf with `query`; `options` adds curl's own.
    Answer post(const std::string& body, const std::string& query,
                const std::string& options = "") const {
        const fs::path in = dir.write("in.pdf", body);
        const fs::path out = dir / "out.pdf";
        // The old answer is removed first, so a request that writes no output file is not judged
        // by the previous answer.
        fs::remove(out);
        // With -s and -o, curl's standard output holds only the -w text, for example "200
        // application/pdf".
        auto result =
            pdf::run_command("curl -s -o " + out.string() + " -w '%{http_code} %{content_type}' " +
                             options + " -H 'Content-Type: application/pdf' --data-binary @" +
                             in.string() + " 'http://127.0.0.1:60320/sign_pdf" + query + "'");
        Answer answer;
        // atoi stops at the space, so "200 application/pdf" gives 200.
        answer.status = std::atoi(result.output.c_str());
        const auto space = result.output.find(' ');
        if (space != std::string::npos) answer.content_type = result.output.substr(space + 1);
        answer.body = testing::read_file(out);
        return answer;
    }
    // format_parameter must start with "&", since the serial is already the first query parameter.
    Answer sign(const std::string& body, const std::string& format_parameter = "") const {
        return post(body, "?serial=" + serial + format_parameter);
    }
};

// One agent serves every test of this suite: it is started once, and a failed wait_serving stops
// the suite before any test runs.
class RawRoute : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        agent = new Agent();
        ASSERT_TRUE(agent->process->wait_serving()) << agent->process->err();
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static inline Agent* agent = nullptr;
};

// A stream object of `size` bytes, so that a document is as large as a test needs.
std::string large_pdf(std::size_t size) {
    std::string data(size, '\0');
    // Each byte depends only on its index, so the same size always gives the same document.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The declared /Length equals the number of data bytes.
    return pdf::simple_pdf(
        "", "", {"<< /Length " + std::to_string(size) + " >>\nstream\n" + data + "\nendstream"});
}

// The head of a raw upload declaring `length` bytes.
std::string upload_head(const std::string& serial, std::size_t length) {
    // Only the head is built; the caller sends as many body bytes as it likes, which may be fewer
    // than the declared length.
    return "POST /sign_pdf?serial=" + serial +
           " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/pdf\r\ncontent-length: " +
           std::to_string(length) + "\r\n\r\n";
}

TEST_F(RawRoute, SignsEveryCrossReferenceFormSignedOrNotByAnUpdateThatKeepsItsBytes) {
    // One document with a classic cross-reference table, one with object streams, and one
    // linearized, each made by qpdf from the same simple PDF.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"table", pdf::simple_pdf()},
        {"stream", pdf::through_qpdf(pdf::simple_pdf(), "--object-streams=generate")},
        {"linearized", pdf::through_qpdf(pdf::simple_pdf(), "--linearize")},
    };
    // "absent" sends no formato parameter at all.
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"absent", ""},
        {"pkcs7", "&formato=pkcs7"},
        {"pades", "&formato=pades"},
        {"icp", "&formato=pades-icp-brasil"}};
    for (const auto& [form, input] : inputs) {
        for (const auto& [format, parameter] : formats) {
            SCOPED_TRACE(form + " " + format);
            const Answer once = agent->sign(input, parameter);
            ASSERT_EQ(once.status, 200) << once.body;
            EXPECT_EQ(once.content_type, "application/pdf");
            // The answer starting with the exact input bytes shows the signature was added as an
            // appended update.
            EXPECT_TRUE(once.body.starts_with(input));
            pdf::expect_valid_signed_pdf(once.body, form + " " + format);
            if (format == "pades") {
                EXPECT_NE(once.body.find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
            }

            // Signed again: appended to, and the first signature stays valid.
            const Answer twice = agent->sign(once.body, parameter);
            ASSERT_EQ(twice.status, 200) << twice.body;
            EXPECT_TRUE(twice.body.starts_with(once.body));
            pdf::expect_valid_signed_pdf(twice.body, form + " " + format + " signed again");
            const auto report = pdf::run_command(
                "pdfsig -nocert " + agent->dir.write("twice.pdf", twice.body).string());
            // pdfsig's report must show two '#' marks, one for each of the two signatures.
            EXPECT_EQ(std::count(report.output.begin(), report.output.end(), '#'), 2)
                << report.output;
        }
    }
    // After all 24 signatures no temporary file is left.
    EXPECT_EQ(agent->temp_files(), 0u);
}

// The update the JSON form appends to a signed document and the raw route's are the same, but for
// the signing time and the container.
TEST_F(RawRoute, GivesTheSameUpdateAsTheJsonFormForTheSameSignedInput) {
    // The first signature only provides a signed input; the raw route and the JSON form then each
    // sign that same signed document.
    const Answer first = agent->sign(pdf::simple_pdf(), "&formato=pades");
    ASSERT_EQ(first.status, 200) << first.body;
    const Answer raw = agent->sign(first.body, "&formato=pades");
    ASSERT_EQ(raw.status, 200) << raw.body;

    // The JSON form carries the document as base64 in "frase", along with the serial and the
    // format.
    agent->dir.write("body.json", "{\"serial\":\"" + agent->serial + "\",\"frase\":\"" +
                                      pdf::base64(first.body) + "\",\"formato\":\"pades\"}");
    const auto json =
        pdf::run_command("curl -s -H 'Content-Type: application/json' --data-binary @" +
                         (agent->dir / "body.json").string() + " http://127.0.0.1:60320/sign_pdf");
    const std::string prefix = "{\"pdf_assinado\":\"";
    ASSERT_TRUE(json.output.starts_with(prefix)) << json.output;
    // Drops the prefix and the last two characters, the closing quote and brace, to leave the
    // base64 text.
    const std::string from_json =
        pdf::unbase64(json.output.substr(prefix.size(), json.output.size() - prefix.size() - 2));

    // Keeps only the bytes appended after the first signed document, then blanks the /M (...) time
    // strings and every 16384-digit lowercase hex string, the parts that differ between two
    // signings.
    auto update_of = [&](const std::string& signed_pdf) {
        std::string update = signed_pdf.substr(first.body.size());
        update = std::regex_replace(update, std::regex(R"(/M \([^)]*\))"), "/M ()");
        return std::regex_replace(update, std::regex("<[0-9a-f]{16384}>"), "<>");
    };
    EXPECT_EQ(update_of(raw.body), update_of(from_json));
}

TEST_F(RawRoute, QueryOddities) {
    // Every character of the serial is percent-encoded as %XX, so the last case proves the serial
    // is decoded before it is looked up.
    std::string encoded;
    for (char c : agent->serial) {
        char escape[4];
        // Four bytes hold "%", two hex digits and the terminating NUL.
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
        encoded += escape;
    }
    struct Case {
        std::string query;
        int status;
        std::string body;  // the error object, or empty for a signed document
    };
    // "00" in front of the serial names a certificate the token lacks; in the last case the
    // unknown parameter is ignored and "pad%65s" decodes to "pades".
    const std::vector<Case> cases = {
        {"", 400, R"({"erro":"Parâmetro serial ausente"})"},
        {"?formato=pades", 400, R"({"erro":"Parâmetro serial ausente"})"},
        {"?serial=" + agent->serial + "&serial=" + agent->serial, 400,
         R"({"erro":"Parâmetro serial repetido"})"},
        {"?serial=" + agent->serial + "&formato=pades&formato=pkcs7", 400,
         R"({"erro":"Parâmetro formato repetido"})"},
        {"?serial=%G0", 400, R"({"erro":"Parâmetro serial com codificação inválida"})"},
        {"?serial=" + agent->serial + "&formato=cades", 400,
         R"({"erro":"Formato de assinatura desconhecido: cades"})"},
        {"?serial=00" + agent->serial, 400,
         R"({"erro":"Certificado com esse serial não encontrado."})"},
        {"?other=1&serial=" + encoded + "&formato=pad%65s", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Answer answer = agent->post(pdf::simple_pdf(), c.query);
        EXPECT_EQ(answer.status, c.status);
        if (c.body.empty()) {
            EXPECT_EQ(answer.content_type, "application/pdf");
            pdf::expect_valid_signed_pdf(answer.body, c.query);
        } else {
            EXPECT_EQ(answer.content_type, "application/json");
            EXPECT_EQ(answer.body, c.body);
        }
    }
    // What is no PDF gets the JSON form's text.
    EXPECT_EQ(agent->sign("não é um PDF").body,
              R"({"erro":"Os dados decodificados não parecem ser um PDF válido."})");
}

// The raw route's preflight allows its content type, as every route's does.
TEST_F(RawRoute, CrossOriginHeadersAsOnEveryRoute) {
    const std::vector<std::pair<std::string, std::string>> preflight_headers = {
        {"Origin", "https://portal.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}};
    const auto preflight = testing::exchange(
        testing::AGENT_PORT,
        testing::make_request("OPTIONS", "/sign_pdf?serial=" + agent->serial, preflight_headers));
    // Any 2xx status line passes, as it contains " 20".
    EXPECT_NE(preflight.status_line.find(" 20"), std::string::npos) << preflight.status_line;
    EXPECT_TRUE(preflight.header("access-control-allow-origin").has_value());

    const std::string pdf_text = pdf::simple_pdf();
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", "https://portal.example"}, {"Content-Type", "application/pdf"}};
    const auto actual = testing::exchange(
        testing::AGENT_PORT,
        testing::make_request("POST", "/sign_pdf?serial=" + agent->serial, headers, pdf_text));
    EXPECT_NE(actual.status_line.find(" 200 "), std::string::npos) << actual.body;
    // The POST answer echoes the request's Origin, not a wildcard.
    EXPECT_EQ(actual.header("access-control-allow-origin"), "https://portal.example");
    EXPECT_TRUE(actual.body.starts_with(pdf_text));
}

TEST_F(RawRoute, AClientGoneMidUploadOrMidAnswerLeavesNoFileAndNoStuckWorker) {
    struct stat folder {};
    ASSERT_EQ(::stat(agent->temp_folder().c_str(), &folder), 0);
    // The temporary folder must be owner-only, and the files in it owner read and write only.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    {
        testing::RawClient client(testing::AGENT_PORT);
        // Declares 10,000,000 bytes but sends 300,000, so the upload is still under way while the
        // agent already holds one temporary file for it.
        ASSERT_TRUE(
            client.send(upload_head(agent->serial, 10'000'000) + std::string(300'000, 'x')));
        ASSERT_TRUE(testing::wait_until([&] { return agent->temp_files() == 1; }));
        for (const auto& entry : fs::directory_iterator(agent->temp_folder())) {
            struct stat file {};
            ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
            EXPECT_EQ(file.st_mode & 0777, 0600u);
        }
    }  // gone mid-upload
    EXPECT_TRUE(testing::wait_until([&] { return agent->temp_files() == 0; }));

    // A client that sends a large document and never reads the answer: dropped after the write
    // time, its file with it.
    {
        // Counts the success messages in the agent's error output, so the wait below knows when
        // this signature is done.
        auto signed_count = [&] {
            const std::string err = agent->process->err();
            std::size_t count = 0;
            for (auto at = err.find("PDF assinado com sucesso!"); at != std::string::npos;
                 at = err.find("PDF assinado com sucesso!", at + 1))
                ++count;
            return count;
        };
        const std::size_t signed_before = signed_count();
        testing::RawClient client(testing::AGENT_PORT);
        const std::string body = large_pdf(24 * 1024 * 1024);
        // The whole body is sent (the agent reads as it comes); the answer is never read.
        ASSERT_TRUE(client.send(upload_head(agent->serial, body.size()) + body));
        // Both conditions together: the document was signed, and its temporary file was removed
        // even though the answer was never read.
        EXPECT_TRUE(testing::wait_until(
            [&] { return signed_count() == signed_before + 1 && agent->temp_files() == 0; },
            std::chrono::seconds(60)));
    }
    // The workers still serve.
    const Answer after = agent->sign(pdf::simple_pdf());
    EXPECT_EQ(after.status, 200) << after.body;
}

TEST(RawRouteLimits, DeclaredChunkedAndCompressedBodiesOverTheLimitAreRefused) {
    // A file a killed agent left is removed as the next one starts.
    Agent agent("max_pdf_bytes = 100000\n", [](const fs::path& folder) {
        fs::create_directories(folder);
        testing::write_file(folder / "pdf-7-00000000deadbeef.tmp", "left over");
    });
    ASSERT_TRUE(agent.process->wait_serving()) << agent.process->err();
    EXPECT_EQ(agent.temp_files(), 0u);
    const std::string refusal = R"({"erro":"PDF excede o limite de 100000 bytes"})";

    // Declared: answered before a byte of the body is sent.
    {
        testing::RawClient client(testing::AGENT_PORT);
        // Only the head is sent, declaring one byte over the limit, and the whole 413 answer comes
        // back and the connection closes without any body bytes.
        ASSERT_TRUE(client.send(upload_head(agent.serial, 100'001)));
        const std::string answer = client.read_until_close();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
        EXPECT_TRUE(answer.ends_with(refusal)) << answer;
    }
    const std::string over = large_pdf(100'001);
    // Sent plain, this must get 200, so the limit counts the whole document, not only the stream's
    // 90,000 bytes.
    const std::string under = large_pdf(90'000);
    EXPECT_EQ(agent.sign(under).status, 200);
    const Answer chunked =
        agent.post(over, "?serial=" + agent.serial, "-H 'Transfer-Encoding: chunked'");
    EXPECT_EQ(chunked.status, 413);
    EXPECT_EQ(chunked.body, refusal);
    for (const std::string encoding : {"gzip", "deflate", "br", "zstd"}) {
        SCOPED_TRACE(encoding);
        auto post_encoded = [&](const std::string& body) {
            // Each request overwrites the same input and output files, so the checks below read
            // this request's answer.
            const fs::path file = agent.dir.write("packed.bin", testing::compress(encoding, body));
            return pdf::run_command(
                       "curl -s -o " + (agent.dir / "out").string() +
                       " -w '%{http_code}' -H 'Content-Type: application/pdf'" +
                       " -H 'Content-Encoding: " + encoding + "' --data-binary @" + file.string() +
                       " 'http://127.0.0.1:60320/sign_pdf?serial=" + agent.serial + "'")
                .output;
        };
        // The compressed document is under the limit on the wire, so a 413 can only come from its
        // decoded size.
        ASSERT_LT(testing::compress(encoding, over).size(), 100'000u);
        EXPECT_EQ(post_encoded(over), "413");
        EXPECT_EQ(testing::read_file(agent.dir / "out"), refusal);
        // Under the limit, the same coding is read.
        EXPECT_EQ(post_encoded(under), "200");
        EXPECT_TRUE(testing::read_file(agent.dir / "out").starts_with(under));
    }
    EXPECT_TRUE(testing::wait_until([&] { return agent.temp_files() == 0; }));
}

TEST(RawRouteStop, AStopMidUploadLeavesNoFile) {
    Agent agent;
    ASSERT_TRUE(agent.process->wait_serving()) << agent.process->err();
    testing::RawClient client(testing::AGENT_PORT);
    ASSERT_TRUE(client.send(upload_head(agent.serial, 10'000'000) + std::string(100'000, 'x')));
    ASSERT_TRUE(testing::wait_until([&] { return agent.temp_files() == 1; }));
    // SIGTERM arrives while the upload's temporary file exists; the agent must exit with status 0
    // within 40 seconds and leave the folder empty.
    agent.process->signal(SIGTERM);
    EXPECT_EQ(agent.process->wait(std::chrono::seconds(40)), 0);
    EXPECT_EQ(agent.temp_files(), 0u);
}

}  // namespace
}  // namespace agente
