/*
 * describe_store_certificate splits a common name at its first colon into a name and a document.
 * Both are trimmed of Unicode blanks, and only numeric characters are kept from the document.
 * Exactly eleven ASCII digits are grouped as 123.456.789-01 and fourteen as 12.345.678/0001-99.
 * is_listable_certificate refuses an empty field or a placeholder text, compared after trimming
 * and lower-casing. The other store fields are passed through unchanged.
 */
#include <gtest/gtest.h>

#include "utils/certificate_description.hpp"

namespace {

using agente::CertificateInfo;
using agente::describe_store_certificate;
using agente::is_listable_certificate;
using agente::StoreCertificate;

TEST(CertificateDescription, NameAndDocumentFromCommonName) {
    struct Case {
        std::string common_name, nome, documento;
        bool listed;
    };
    // "A:B:1234" splits at the first colon, so the "B:" part is dropped as non-numeric. A
    // placeholder is refused in any case ("NOME NÃO ENCONTRADO") but not without its accent ("Nome
    // nao encontrado"). Twelve numerals, ASCII or not, stay ungrouped.
    const Case cases[] = {
        {"FULANO DE TAL:12345678901", "FULANO DE TAL", "123.456.789-01", true},
        {"EMPRESA EXEMPLO LTDA:12345678000199", "EMPRESA EXEMPLO LTDA", "12.345.678/0001-99", true},
        {"NOME: CPF 123.456.789-01", "NOME", "123.456.789-01", true},
        {"A:B:1234", "A", "1234", true},
        {"  \t FULANO \u00a0\u3000:1", "FULANO", "1", true},
        {"FULANO:", "FULANO", "", false},
        {"   :12345678901", "", "123.456.789-01", false},
        {"\u2003:12345678901", "", "123.456.789-01", false},
        {"SEM DOIS PONTOS 12345678901", "Nome não encontrado", "Documento não encontrado", false},
        {"", "Nome não encontrado", "Documento não encontrado", false},
        {"Nome não encontrado:123", "Nome não encontrado", "123", false},
        {"NOME NÃO ENCONTRADO:123", "NOME NÃO ENCONTRADO", "123", false},
        {"Nome nao encontrado:123", "Nome nao encontrado", "123", true},
        {"X:documento não encontrado", "X", "", false},
        // Numeric characters of any script and category Nd, Nl, No are kept; grouping is by
        // position only for ASCII digits.
        {"X:1²3", "X", "1²3", true},
        {"X:\u0661\u0662", "X", "\u0661\u0662", true},
        {"X:Ⅻ", "X", "Ⅻ", true},
        {"X:12345678901\u0661", "X", "12345678901\u0661", true},
        {"X:123456789012", "X", "123456789012", true},
    };
    for (const auto& c : cases) {
        StoreCertificate store{c.common_name, "QUJD", "0A1B", "31/12/2049"};
        const CertificateInfo info = describe_store_certificate(store);
        EXPECT_EQ(info.nome, c.nome) << c.common_name;
        EXPECT_EQ(info.documento, c.documento) << c.common_name;
        EXPECT_EQ(info.validade, "31/12/2049");
        EXPECT_EQ(info.base64, "QUJD");
        EXPECT_EQ(info.serial, "0A1B");
        EXPECT_EQ(is_listable_certificate(info), c.listed) << c.common_name;
    }
}

TEST(CertificateDescription, FilterTrimsAndLowerCasesItsInput) {
    struct Case {
        std::string nome, documento;
        bool listed;
    };
    const Case cases[] = {
        {"A", "1", true},
        {" \u00a0 ", "1", false},
        {"A", "\u2028", false},
        {"  nOmE NÃo ENCONTRADO ", "1", false},
        {"A", " DOCUMENTO NÃO ENCONTRADO\t", false},
        {"Nome não encontrados", "1", true},
        {"A", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_listable_certificate({c.nome, c.documento, "", "", ""}), c.listed)
            << c.nome << " / " << c.documento;
    }
}

TEST(CertificateDescription, MalformedUtf8IsNeitherBlankNorNumeric) {
    // The invalid byte 0xFF is neither trimmed nor dropped from the name. In the document the
    // stray 0xC3 and "(" are dropped and 1 and 2 are kept.
    const CertificateInfo info = describe_store_certificate({"\xff:1\xc3(2", "", "", ""});
    EXPECT_EQ(info.nome, "\xff");
    EXPECT_EQ(info.documento, "12");
}

}  // namespace
