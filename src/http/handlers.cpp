#include "http/handlers.hpp"

// glibc's allocator only: the AddressSanitizer and ThreadSanitizer builds bring their own, whose
// heap malloc_trim must not walk.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define AGENTE_TRIM_HEAP 1
#include <malloc.h>
#endif

#include "http/dispatch.hpp"
#include "http/json_writer.hpp"
#include "utils/certificate_description.hpp"
#include "utils/trace.hpp"

namespace agente::http {
namespace {

// A lambda that owns its inputs and a reference to the table, for dispatch(); default
// constructible so the job can release the inputs as it ends. The operation may take the inputs
// over.
template <class T>
struct SignJob {
    using Operation = T (*)(const Backend&, SignRequest&);
    std::shared_ptr<const Backend> backend;
    SignRequest request;
    Operation operation = nullptr;
    T operator()() { return operation(*backend, request); }
};

// Hands the free memory of every malloc arena back to the system: a PDF run leaves the many
// small blocks of the document's objects spread over its job thread's heap.
void release_free_memory() {
#ifdef AGENTE_TRIM_HEAP
    malloc_trim(0);
#endif
}

}  // namespace

boost::asio::awaitable<Response> certificates(HandlerContext& context) {
    struct ListJob {
        std::shared_ptr<const Backend> backend;
        Result<std::vector<StoreCertificate>> operator()() const {
            return backend->list_store_certificates();
        }
    };
    // Named, not temporaries: g++ 12 mishandles temporaries inside co_await expressions.
    ListJob job{context.backend};
    auto outcome = co_await dispatch<Result<std::vector<StoreCertificate>>>(
        context.quick_pool, context.owner, std::move(job));
    if (!outcome || !*outcome)
        co_return failed_job_answer(outcome ? &outcome->error() : nullptr, 500,
                                    FailureBody::json_string);
    // Describing and filtering are pure computation over the job's data, done on the loop.
    std::vector<CertificateInfo> listed;
    try {
        listed = listable_certificates(**outcome, context.backend->describe_store_certificate,
                                       context.backend->is_listable_certificate);
    } catch (...) {
        // These do not fail; should one throw all the same, the loop keeps serving.
        trace_caught_exception("descrição dos certificados");
        co_return failed_job_answer(nullptr, 500, FailureBody::json_string);
    }
    co_return json_response(200, json::certificate_array(listed));
}

boost::asio::awaitable<Response> sign_challenge(HandlerContext& context, SignRequest& request) {
    trace("Iniciando função de assinatura...");
    using Job = SignJob<Result<StoreSignature>>;
    Job job{context.backend, std::move(request), [](const Backend& b, SignRequest& r) {
                return b.sign_challenge_with_store(r.serial, r.content);
            }};
    auto outcome =
        co_await dispatch<Result<StoreSignature>>(context.pool, context.owner, std::move(job));
    trace("consultou...");
    co_return job_answer(outcome, 400, FailureBody::json_string, json::signature_object);
}

boost::asio::awaitable<Response> sign_bytes(HandlerContext& context, SignRequest& request) {
    using Job = SignJob<Result<StoreSignature>>;
    Job job{context.backend, std::move(request), [](const Backend& b, SignRequest& r) {
                return b.sign_bytes_with_store(r.serial, r.content);
            }};
    auto outcome =
        co_await dispatch<Result<StoreSignature>>(context.pool, context.owner, std::move(job));
    co_return job_answer(outcome, 400, FailureBody::error_object, json::signature_object);
}

boost::asio::awaitable<Response> sign_pdf(HandlerContext& context, SignRequest& request) {
    using Job = SignJob<Result<std::string>>;
    Job job{context.backend, std::move(request), [](const Backend& b, SignRequest& r) {
                auto signed_pdf = b.sign_pdf_with_token(r.serial, std::move(r.content),
                                                        r.signature_format, r.stamp, r.origin);
                release_free_memory();
                return signed_pdf;
            }};
    auto outcome =
        co_await dispatch<Result<std::string>>(context.pool, context.owner, std::move(job));
    co_return job_answer(outcome, 400, FailureBody::error_object, [](std::string&& signed_pdf) {
        return json::signed_pdf_object_reusing(std::move(signed_pdf));
    });
}

boost::asio::awaitable<Response> sign_pdf_file(HandlerContext& context, PdfQuery& query,
                                               std::shared_ptr<TempFile>& file) {
    struct FileJob {
        std::shared_ptr<const Backend> backend;
        PdfQuery query;
        std::filesystem::path pdf;
        Result<void> operator()() {
            auto signed_pdf = backend->sign_pdf_file_with_token(
                query.serial, pdf, query.signature_format, query.origin);
            release_free_memory();
            return signed_pdf;
        }
    };
    FileJob job{context.backend, std::move(query), file->path()};
    auto outcome = co_await dispatch<Result<void>>(context.pool, context.owner, std::move(job));
    if (!outcome || !*outcome)
        co_return failed_job_answer(outcome ? &outcome->error() : nullptr, 400,
                                    FailureBody::error_object);
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(file->path(), error);
    if (error) co_return failed_job_answer(nullptr, 500, FailureBody::error_object);
    Response response{200, {{"content-type", "application/pdf"}}, {}};
    response.body_file = file->path();
    response.body_file_size = size;
    response.body_file_owner = std::move(file);
    co_return response;
}

}  // namespace agente::http
