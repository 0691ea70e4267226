// The answer for each outcome of a blocking job, without sockets: one row per outcome and route
// shape, with its one status and body.
#include <gtest/gtest.h>

#include "http/job_answer.hpp"
#include "http/json_writer.hpp"

namespace agente::http {
namespace {

// Text expected when the job produced no result at all, for example when its pool was shut down.
const std::string JOB = "Erro interno: Blocking thread pool is shut down unexpectedly";

enum class Outcome { job_failed, failed, succeeded };

// An empty optional stands for a job that never produced a Result. The success mapper reuses
// error_object only to make a recognisable body: "JVBERi0=" becomes {"erro":"ok:JVBERi0="}.
Response answer(Outcome outcome, unsigned failure_status, FailureBody body) {
    std::optional<Result<std::string>> result;
    if (outcome == Outcome::failed) result.emplace(fail("Certificado não encontrado"));
    if (outcome == Outcome::succeeded) result.emplace("JVBERi0=");
    return job_answer(result, failure_status, body,
                      [](std::string&& value) { return json::error_object("ok:" + value); });
}

TEST(JobAnswer, EachOutcomeHasItsOneStatusAndBody) {
    const struct {
        Outcome outcome;
        unsigned failure_status;
        FailureBody body;
        unsigned status;
        std::string text;
    } rows[] = {
        {Outcome::job_failed, 400, FailureBody::json_string, 500, "\"" + JOB + "\""},
        {Outcome::job_failed, 400, FailureBody::error_object, 500, R"({"erro":")" + JOB + "\"}"},
        {Outcome::failed, 400, FailureBody::json_string, 400, R"("Certificado não encontrado")"},
        {Outcome::failed, 400, FailureBody::error_object, 400,
         R"({"erro":"Certificado não encontrado"})"},
        {Outcome::failed, 500, FailureBody::json_string, 500, R"("Certificado não encontrado")"},
        {Outcome::succeeded, 400, FailureBody::json_string, 200, R"({"erro":"ok:JVBERi0="})"},
        {Outcome::succeeded, 500, FailureBody::error_object, 200, R"({"erro":"ok:JVBERi0="})"},
    };
    for (const auto& row : rows) {
        // Tags any failure with the outcome's number, since one loop runs all the rows.
        SCOPED_TRACE(static_cast<int>(row.outcome));
        Response r = answer(row.outcome, row.failure_status, row.body);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.text);
        // Asserted first, so the dereference on the next line never meets a null pointer.
        ASSERT_NE(r.find("content-type"), nullptr);
        EXPECT_EQ(*r.find("content-type"), "application/json");
    }
}

}  // namespace
}  // namespace agente::http
