/*
 * Checks the status phrase table against a tab-separated reference file. Each listed code must
 * read as "code phrase", and the file must list exactly 62 codes. Every other code from 100 to
 * 599, as well as 0 and 1000 outside that range, must read with the unknown marker.
 */
#include "common/http_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

namespace {

// The compiled-in phrases must match the reference list line by line, and every other
// code in 100..599 must read as unknown.
TEST(HttpStatus, PhrasesMatchTheReferenceList) {
    std::ifstream file(std::string(QUORVEL_SOURCE_DIR) + "/tests/data/http/reasons.tsv");
    ASSERT_TRUE(file.is_open());
    std::set<unsigned> listed;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) {
            continue;
        }
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        // The code is the text before the first tab and the phrase is the rest, so a line
        // "404\tNot Found" expects "404 Not Found".
        const unsigned code = static_cast<unsigned>(std::stoul(line.substr(0, tab)));
        listed.insert(code);
        EXPECT_EQ(quorvel::http_status_text(code),
                  std::to_string(code) + " " + line.substr(tab + 1));
    }
    EXPECT_EQ(listed.size(), 62u);
    for (unsigned code = 100; code < 600; ++code) {
        if (!listed.contains(code)) {
            EXPECT_EQ(quorvel::http_status_text(code),
                      std::to_string(code) + " <unknown status code>");
        }
    }
    EXPECT_EQ(quorvel::http_status_text(0), "0 <unknown status code>");
    EXPECT_EQ(quorvel::http_status_text(1000), "1000 <unknown status code>");
}

} // namespace
