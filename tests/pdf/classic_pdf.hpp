#pragma once

#include <string>
#include <vector>

namespace agente::testing::pdf {

// A classic-table PDF whose objects 1..n have the given bodies (the text between "obj" and
// "endobj"), with correct offsets. `trailer` is the text inside "<< >>" without Size.
std::string classic_pdf(const std::vector<std::string>& bodies,
                        const std::string& trailer = "/Root 1 0 R",
                        const std::string& version = "1.7");

// The same objects with an uncompressed cross-reference stream (object n+1) in place of the table.
// `trailer` is the text added to the stream's dictionary.
std::string xref_stream_pdf(const std::vector<std::string>& bodies,
                            const std::string& trailer = "/Root 1 0 R");

}  // namespace agente::testing::pdf
