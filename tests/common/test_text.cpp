#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

TEST(Text, DebugQuotedEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Shows)", R"("C:\\Shows")"},
        {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"esc\x1b", R"("esc\u{1b}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"c1\xc2\x85", R"("c1\u{85}")"},
        {"bad\xff", R"("bad\xff")"},
    };
    for (const auto& c : cases) EXPECT_EQ(keeper_common::debug_quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
