#pragma once

#include <string>
#include <vector>

namespace pdftest {

// A classic-table PDF whose objects 1..n have the given bodies (the text between "obj" and
// "endobj"), with correct offsets. `trailer` is the text inside "<< >>" without Size.
std::string classic_pdf(const std::vector<std::string>& bodies,
                        const std::string& trailer = "/Root 1 0 R",
                        const std::string& version = "1.7");

}  // namespace pdftest
