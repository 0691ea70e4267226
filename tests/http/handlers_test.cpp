/*
 * Runs the HTTP handlers behind a real TestServer whose Backend operations all succeed, all return
 * an error, or all throw, depending on the chosen Outcome. The first test checks every route's
 * status, body and content type for each outcome. The others check that an empty filtered listing
 * is "[]" and that only /sign_challenge writes trace lines to stderr. The last two use latches
 * inside backend operations to show that blocking jobs run in parallel, away from the loop that
 * answers requests, and that listings are never queued behind them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>

#include "raw_client.hpp"
#include "test_server.hpp"

namespace agente::testing {
namespace {

// Body text the handlers are expected to send when a backend operation throws; the exception's own
// message, "boom", never reaches the body.
const std::string JOB_FAILURE = "Erro interno: Blocking thread pool is shut down unexpectedly";
// The error text has non-ASCII letters, so the expected bodies also show that it is written as raw
// UTF-8 inside the JSON.
const std::string ACCENTED =
    "Certificado com esse serial não encontrado no Windows Certificate Store";

enum class Outcome { success, error, exception };

// Every operation behaves as `outcome` says.
http::Backend backend_for(Outcome outcome) {
    http::Backend b;
    // A generic lambda, so that one rule serves every operation's Result type: throw, turn
    // ACCENTED into a failed Result<T>, or hand the value back.
    auto act = [outcome]<class T>(T value) -> Result<T> {
        if (outcome == Outcome::exception) throw std::runtime_error("boom");
        if (outcome == Outcome::error) return fail(ACCENTED);
        return value;
    };
    // The second certificate is named "skip" and is dropped by is_listable_certificate, so a
    // successful listing holds only A and C.
    b.list_store_certificates = [act]() {
        return act(std::vector<StoreCertificate>{
            {"A", "QQ==", "01", "v1"}, {"skip", "", "02", ""}, {"C", "Qw==", "03", "v3"}});
    };
    b.sign_challenge_with_store = [act](const std::string&, const std::string&) {
        return act(StoreSignature{"c2ln", "Y2VydA=="});
    };
    // Both signing routes use the same operation, so /sign_challenge and /sign_bytes answer with
    // the same signature object.
    b.sign_bytes_with_store = b.sign_challenge_with_store;
    b.sign_pdf_with_token =
        [act](const std::string&, const std::string&, const std::optional<std::string>&,
              const std::optional<StampRequest>&,
              const std::optional<std::string>&) { return act(std::string("JVBERi0=")); };
    // Not driven by `outcome`: serial "01" becomes document "doc-01", as the expected listing
    // shows.
    b.describe_store_certificate = [](const StoreCertificate& c) {
        return CertificateInfo{c.common_name, "doc-" + c.serial, c.validade, c.base64, c.serial};
    };
    b.is_listable_certificate = [](const CertificateInfo& i) { return i.nome != "skip"; };
    return b;
}

// GET with no body for the listing, and a POST with one fixed JSON body for every other route;
// exchange throws if it cannot connect or gets no answer.
RawResponse call(TestServer& server, const std::string& target) {
    if (target == "/certificates") return exchange(server.port(), make_request("GET", target));
    return exchange(server.port(),
                    make_request("POST", target, {{"content-type", "application/json"}},
                                 R"({"serial":"01","frase":"x"})"));
}

TEST(Handlers, StatusAndShapeOfEveryRouteAndOutcome) {
    struct Case {
        Outcome outcome;
        std::string target;
        int status;
        std::string body;
    };
    const std::string sig = R"({"assinatura":"c2ln","certificado":"Y2VydA=="})";
    // An error is 500 on /certificates but 400 on the signing routes; /certificates and
    // /sign_challenge answer with a bare JSON string, while /sign_bytes and /sign_pdf wrap the
    // text in {"erro":...}.
    const Case cases[] = {
        {Outcome::success, "/certificates", 200,
         R"([{"nome":"A","documento":"doc-01","validade":"v1","base64":"QQ==","serial":"01"},)"
         R"({"nome":"C","documento":"doc-03","validade":"v3","base64":"Qw==","serial":"03"}])"},
        {Outcome::success, "/sign_challenge", 200, sig},
        {Outcome::success, "/sign_bytes", 200, sig},
        {Outcome::success, "/sign_pdf", 200, R"({"pdf_assinado":"JVBERi0="})"},
        {Outcome::error, "/certificates", 500, "\"" + ACCENTED + "\""},
        {Outcome::error, "/sign_challenge", 400, "\"" + ACCENTED + "\""},
        {Outcome::error, "/sign_bytes", 400, R"({"erro":")" + ACCENTED + "\"}"},
        {Outcome::error, "/sign_pdf", 400, R"({"erro":")" + ACCENTED + "\"}"},
        {Outcome::exception, "/certificates", 500, "\"" + JOB_FAILURE + "\""},
        {Outcome::exception, "/sign_challenge", 500, "\"" + JOB_FAILURE + "\""},
        {Outcome::exception, "/sign_bytes", 500, R"({"erro":")" + JOB_FAILURE + "\"}"},
        {Outcome::exception, "/sign_pdf", 500, R"({"erro":")" + JOB_FAILURE + "\"}"},
    };
    // A new server for each outcome, because the backend is fixed when the server is built.
    for (Outcome outcome : {Outcome::success, Outcome::error, Outcome::exception}) {
        TestServer server(backend_for(outcome));
        for (const auto& c : cases) {
            if (c.outcome != outcome) continue;
            RawResponse r = call(server, c.target);
            EXPECT_EQ(r.status, c.status) << c.target;
            EXPECT_EQ(r.body, c.body) << c.target;
            EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
        }
        // The service goes on after a job failed.
        EXPECT_EQ(call(server, "/certificates").status, outcome == Outcome::success ? 200 : 500);
    }
}

// Even when the filter rejects every certificate, the answer is 200 with an empty JSON array
// rather than an error.
TEST(Handlers, EmptyListingAfterTheFilterIsAnEmptyArray) {
    http::Backend b = backend_for(Outcome::success);
    b.is_listable_certificate = [](const CertificateInfo&) { return false; };
    TestServer server(std::move(b));
    RawResponse r = call(server, "/certificates");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]");
}

// Each outcome expects the opening line and "consultou..." around the job; only a thrown job adds
// the middle line.
TEST(Handlers, SignChallengeTracesAroundTheJobOnly) {
    for (Outcome outcome : {Outcome::success, Outcome::error, Outcome::exception}) {
        TestServer server(backend_for(outcome));
        ::testing::internal::CaptureStderr();
        call(server, "/sign_challenge");
        // A job that throws says so in one line of its own.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Iniciando função de assinatura...\n" +
                      std::string(outcome == Outcome::exception
                                      ? "Falha inesperada em tarefa bloqueante: boom\n"
                                      : "") +
                      "consultou...\n");
    }
    // This body has no "frase", so it is refused before any job runs, and no trace line is written
    // for it.
    TestServer server(backend_for(Outcome::success));
    ::testing::internal::CaptureStderr();
    exchange(server.port(),
             make_request("POST", "/sign_challenge", {{"content-type", "application/json"}},
                          R"({"serial":"s"})"));
    call(server, "/sign_bytes");
    call(server, "/sign_pdf");
    call(server, "/certificates");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A job blocked on a PIN dialog holds neither the loop nor the other jobs.
TEST(Handlers, BlockingJobsRunAsideFromTheLoopAndInParallel) {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    http::Backend b = backend_for(Outcome::success);
    // Each call counts itself as inside and then blocks until `release`; it returns the serial as
    // the signed PDF text.
    b.sign_pdf_with_token = [&](const std::string& s, const std::string&,
                                const std::optional<std::string>&,
                                const std::optional<StampRequest>&,
                                const std::optional<std::string>&) -> Result<std::string> {
        std::unique_lock lock(mutex);
        ++inside;
        cv.notify_all();
        // The predicate guards against spurious wakeups and against notifications that arrive
        // before this call waits.
        cv.wait(lock, [&] { return release; });
        return s;
    };
    http::ServerSettings settings = TestServer::default_settings();
    // One worker, so all three jobs being inside at once shows that they do not run on the
    // worker's loop one after another.
    settings.workers = 1;
    TestServer server(std::move(b), settings);

    std::vector<std::future<RawResponse>> pending;
    for (int i = 0; i < 3; ++i)
        pending.push_back(
            std::async(std::launch::async, [&] { return call(server, "/sign_pdf"); }));
    {
        std::unique_lock lock(mutex);
        // The wait is bounded, so a pool that runs the jobs one at a time fails the assertion
        // instead of hanging here.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 3; }));
    }
    // Three jobs wait at once on one worker, and the loop still answers.
    EXPECT_EQ(call(server, "/nothing").status, 404);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex before notifying, so no blocked job can check the flag and miss the
        // wakeup.
        release = true;
    }
    cv.notify_all();
    for (auto& p : pending) EXPECT_EQ(p.get().status, 200);
}

// The listing runs on its own few threads: a signing job waiting on the user, even one that
// holds every thread its pool may start, never delays it.
TEST(Handlers, ListingDoesNotWaitBehindSigningJobs) {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, release = false;
    http::Backend b = backend_for(Outcome::success);
    // Blocks the only signing-job thread until `release`, after setting `inside` so the test knows
    // the thread is taken.
    b.sign_bytes_with_store = [&](const std::string&,
                                  const std::string&) -> Result<StoreSignature> {
        std::unique_lock lock(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return StoreSignature{"c2ln", "Y2VydA=="};
    };
    http::ServerSettings settings = TestServer::default_settings();
    settings.workers = 1;
    // One thread for signing jobs and one for quick jobs, per worker, and a single worker in all.
    settings.job_threads_per_worker = 1;
    settings.quick_job_threads_per_worker = 1;
    TestServer server(std::move(b), settings);

    auto waiting = std::async(std::launch::async, [&] { return call(server, "/sign_bytes"); });
    {
        std::unique_lock lock(mutex);
        // The listings start only once the signing job is sure to hold its pool's only thread.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::vector<std::future<RawResponse>> listings;
    // Eight listings, more than the one quick-job thread, so they also have to queue among
    // themselves; all must still answer while the signing job is blocked.
    for (int i = 0; i < 8; ++i)
        listings.push_back(
            std::async(std::launch::async, [&] { return call(server, "/certificates"); }));
    for (auto& l : listings) EXPECT_EQ(l.get().status, 200);
    {
        std::lock_guard lock(mutex);
        // Release the signing job only after every listing has answered, then check that it still
        // completes with 200.
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(waiting.get().status, 200);
}

}  // namespace
}  // namespace agente::testing
