# The PDF fixtures that the tests, the benchmarks and the fuzz seeds share: a software container
# signer and a PDF builder. Included by each of them, defined once.
if(NOT TARGET pdf_fixtures)
    add_library(pdf_fixtures STATIC ${PROJECT_SOURCE_DIR}/tests/pdf/software_signer.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/pdf/classic_pdf.cpp)
    target_include_directories(pdf_fixtures PUBLIC ${PROJECT_SOURCE_DIR}/tests/pdf)
    target_link_libraries(pdf_fixtures PUBLIC agente_pdf agente_token OpenSSL::Crypto)
endif()
