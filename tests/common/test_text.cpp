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
    for (const auto& c : cases)
        EXPECT_EQ(keeper_common::debug_quoted(c.text), c.quoted) << c.quoted;
}

TEST(Text, CutForLogKeepsBothEndsWithoutSplittingASequence) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    const std::string e_acute = "\xc3\xa9";   // 2 bytes
    const std::string euro = "\xe2\x82\xac";  // 3 bytes
    const Case cases[] = {
        {"", 8, ""},
        {"12345678", 8, "12345678"},
        // 6 bytes kept at the start, 2 at the end.
        {"123456789", 8, "123456...[1 bytes cut]...89"},
        {"abcdefghijklmnopqrstuvwxyz", 8, "abcdef...[18 bytes cut]...yz"},
        // A sequence across the cut of the beginning is left out whole...
        {"abcde" + euro + "0123456789", 8, "abcde...[11 bytes cut]...89"},
        // ...and so is one across the cut of the end.
        {"abcdefghij" + e_acute + "z", 8, "abcdef...[6 bytes cut]...z"},
        {"abcdefghij" + euro + "z", 8, "abcdef...[7 bytes cut]...z"},
        // Bytes that are no sequence at all move the cut by 3 at the most.
        {"abc\x80\x80\x80\x80\x80\x80\x80\x80\x80yz", 8, "abc...[9 bytes cut]...yz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keeper_common::cut_for_log(c.text, c.limit), c.shown) << c.shown;
    }
    const std::string id(1 << 20, 'x');
    const std::string shown = keeper_common::cut_for_log(id);
    EXPECT_EQ(shown, std::string(192, 'x') + "...[1048320 bytes cut]..." + std::string(64, 'x'));
}

}  // namespace
