#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace agente {

// Who signed, as the certificate listing describes the holder.
struct StampHolder {
    std::string name;
    std::string document;  // as the listing formats it; empty when the certificate has none
};

// The holder of a certificate given as DER: the listing's name (the common name whole when it
// names no holder the listing's way) and document.
StampHolder stamp_holder(std::string_view certificate_der);

// A CPF as the listing formats it ("123.456.789-01") with all but its middle six digits hidden:
// "***.456.789-**". Anything else (a CNPJ, a company's public number) is returned whole.
std::string masked_document(std::string_view document);

// "Data: 05/03/2025 11:07:09 -03:00": `now` in the time `utc_offset` away from UTC.
std::string stamp_date_line(std::chrono::system_clock::time_point now,
                            std::chrono::minutes utc_offset);

// This machine's offset from UTC at `now` (its time zone and daylight rule).
std::chrono::minutes local_utc_offset(std::chrono::system_clock::time_point now);

// The stamp's lines, top to bottom (UTF-8): the heading, the name, the masked document (left out
// when there is none), the date and where to verify.
std::vector<std::string> stamp_lines(const StampHolder& holder,
                                     std::chrono::system_clock::time_point now,
                                     std::chrono::minutes utc_offset);

}  // namespace agente
