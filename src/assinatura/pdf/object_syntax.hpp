#pragma once

#include <string>
#include <string_view>

#include <qpdf/QPDFObjectHandle.hh>

namespace agente {

// PDF syntax of object values, appended to `out`. A value that is an indirect object is written
// as its reference "N G R"; `write_direct_value` writes the object itself (the body of an
// indirect object). Streams are not values: the writer of the file handles them.
void write_value(std::string& out, QPDFObjectHandle value);
// "N G R".
std::string reference_text(int number, int generation = 0);
std::string reference_text(QPDFObjGen object);
void write_direct_value(std::string& out, QPDFObjectHandle value);

// A string in the form its bytes call for: literal "(...)" when every byte is printable ASCII or
// one of the escapable controls (\n \r \t \b \f), hexadecimal "<...>" otherwise. qpdf keeps no
// record of the form the input used, so the form follows the content.
void write_string(std::string& out, std::string_view bytes);
void write_literal_string(std::string& out, std::string_view bytes);
void write_hex_string(std::string& out, std::string_view bytes);

// A name from its decoded text (without the leading '/'), with '#' escapes where needed.
void write_name(std::string& out, std::string_view name);

}  // namespace agente
