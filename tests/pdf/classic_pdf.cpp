/*
 * Builds small PDF test files from object bodies. Body i becomes object i+1, generation 0, and its
 * byte offset is recorded. classic_pdf ends the file with a text xref table and trailer, while
 * xref_stream_pdf ends it with a cross-reference stream object that acts as the trailer. In both,
 * the caller's `trailer` text is spliced into the dictionary after /Size, and startxref points at
 * the table or stream.
 */
#include "classic_pdf.hpp"

#include <cstdio>

namespace agente::testing::pdf {

std::string classic_pdf(const std::vector<std::string>& bodies, const std::string& trailer,
                        const std::string& version) {
    std::string out = "%PDF-" + version + "\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The offset is taken before appending, so it points at the "N 0 obj" line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The table starts at object 0 and counts bodies+1 entries, the first being the free entry for
    // object 0.
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (std::size_t offset : offsets) {
        // %010zu pads to ten digits, giving 20-byte lines; for example, offset 15 gives
        // "0000000015 00000 n \n".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string xref_stream_pdf(const std::vector<std::string>& bodies, const std::string& trailer) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    // Seven bytes per entry match /W [1 4 2]. Object 0 gets type 0, and its last field is set to
    // 0xffff, the 65535 of the classic table.
    std::string entries(7, '\0');  // object 0: free
    entries[5] = entries[6] = '\xff';
    // Type 1, then the offset as four big-endian bytes, then a zero generation.
    auto entry = [&](std::size_t offset) {
        entries += '\x01';
        for (int shift = 24; shift >= 0; shift -= 8)
            entries += static_cast<char>((offset >> shift) & 0xff);
        entries += std::string(2, '\0');
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        entry(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // The stream object gets an entry of its own, so /Size is bodies+2. With two bodies, for
    // example, the objects are 1 and 2, the stream is 3 and /Size is 4.
    entry(xref);
    const std::string size = std::to_string(bodies.size() + 2);
    // /Length is the raw size of the entries, since the stream is written unfiltered.
    out += std::to_string(bodies.size() + 1) + " 0 obj\n<< /Type /XRef /Size " + size +
           " /W [1 4 2] /Length " + std::to_string(entries.size()) + " " + trailer +
           " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

}  // namespace agente::testing::pdf
