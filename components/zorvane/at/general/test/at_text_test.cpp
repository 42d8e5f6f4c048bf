// The reply-text builder: an append fits whole or marks the text as cut,
// and never writes outside its buffer.
#include <gtest/gtest.h>
#include <string.h>

#include "../src/at_text.h"

namespace {

TEST(AtText, AppendsFitWholeOrMarkTheTextCut)
{
    struct Case {
        const char *what;
        size_t size; // buffer size given to the builder
        bool complete;
        const char *text;
    };
    // "S3: 13\r\n" twice is 16 bytes; the terminating NUL needs one more.
    const Case cases[] = {
        {"room to spare", 32, true, "S3: 13\r\nS3: 13\r\n"},
        {"exactly enough", 17, true, "S3: 13\r\nS3: 13\r\n"},
        {"one byte short: the second line is not kept", 16, false, "S3: 13\r\n"},
        {"no room at all", 0, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char guarded[40];
        memset(guarded, '#', sizeof(guarded));
        atcmd::TextBuilder out(guarded, c.size);
        out.append("S%d: %d\r\n", 3, 13);
        out.append("S%d: %d\r\n", 3, 13);
        EXPECT_EQ(out.complete(), c.complete);
        if (c.size != 0) {
            EXPECT_STREQ(out.text(), c.text);
            EXPECT_EQ(out.length(), strlen(c.text));
        }
        for (size_t i = c.size; i < sizeof(guarded); i++)
            ASSERT_EQ(guarded[i], '#') << "written past the buffer at " << i;
    }
}

TEST(AtText, NothingIsAddedOnceCut)
{
    char text[8];
    atcmd::TextBuilder out(text, sizeof(text));
    EXPECT_TRUE(out.append("abc"));
    EXPECT_FALSE(out.append("defghijk"));
    EXPECT_FALSE(out.append("d")) << "a later short piece would hide the gap";
    EXPECT_STREQ(out.text(), "abc");
}

} // namespace
