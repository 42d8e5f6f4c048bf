// Final results and information texts in the forms chosen by ATQ, ATV and
// AT+CMEE.
#include <gtest/gtest.h>

#include <string>

#include "zorv_at.h"

namespace {

// Checks the exact bytes the formatters write for each combination of settings. settings fixes S3
// and S4 to CR and LF and takes the three switches, and the helpers below it run one formatter
// each on a 256-byte buffer. They build the string from the returned length, so an empty string
// means that nothing was written. Later tests check the order of the code tables and the
// recognition of final result lines.
zorv_at_live_setting_t settings(uint8_t atv, uint8_t atq, uint8_t cmee) { return {13, 10, 8, 1, atv, atq, cmee}; }

std::string okError(const zorv_at_live_setting_t &s, int32_t code) {
    char out[256];
    return std::string(out, zorv_at_format_ok_error(&s, code, out, sizeof(out)));
}

// rc selects the CME or CMS form, and code is the number reported in it.
std::string cmeCms(const zorv_at_live_setting_t &s, int32_t rc, int32_t code) {
    char out[256];
    return std::string(out, zorv_at_format_cme_cms(&s, rc, code, out, sizeof(out)));
}

std::string info(const zorv_at_live_setting_t &s, bool first, const std::string &text, int padding) {
    char out[256];
    return std::string(out, zorv_at_format_info(&s, first, text.data(), text.size(), padding, out, sizeof(out)));
}

} // namespace

TEST(AtResult, OkAndErrorForms) {
    EXPECT_EQ(okError(settings(1, 0, 1), 0), "\r\nOK\r\n");
    EXPECT_EQ(okError(settings(1, 0, 1), 4), "\r\nERROR\r\n");
    EXPECT_EQ(okError(settings(1, 0, 1), 7), "\r\nERROR\r\n") << "every code but OK is written as ERROR";
    // The numeric form ends with S3 alone and has no leading line break.
    EXPECT_EQ(okError(settings(0, 0, 1), 0), "0\r");
    EXPECT_EQ(okError(settings(0, 0, 1), 4), "4\r");
    EXPECT_EQ(okError(settings(1, 1, 1), 0), "");
    EXPECT_EQ(okError(settings(0, 1, 1), 4), "");
    zorv_at_live_setting_t s = settings(1, 0, 1);
    s.s3 = '#';
    s.s4 = '@';
    // The framing follows the live S3 and S4 values, not a fixed CR LF.
    EXPECT_EQ(okError(s, 0), "#@OK#@");
}

TEST(AtResult, CmeAndCmsForms) {
    EXPECT_EQ(cmeCms(settings(1, 0, 1), ATCI_RESULT_CODE_CME_ERROR, 58), "\r\n+CME ERROR: 58\r\n");
    EXPECT_EQ(cmeCms(settings(0, 0, 1), ATCI_RESULT_CODE_CME_ERROR, 58), "\r\n+CME ERROR: 58\r\n")
        << "framing kept under ATV0";
    EXPECT_EQ(cmeCms(settings(1, 0, 2), ATCI_RESULT_CODE_CME_ERROR, 58), "\r\n+CME ERROR: invalid command line\r\n");
    // 59 has no text in the table, so the number is written even with CMEE set to 2.
    EXPECT_EQ(cmeCms(settings(1, 0, 2), ATCI_RESULT_CODE_CME_ERROR, 59), "\r\n+CME ERROR: 59\r\n");
    // The spaces at the start of this text and at the end of the next belong to the table entries
    // and are sent as they are.
    EXPECT_EQ(cmeCms(settings(1, 0, 2), ATCI_RESULT_CODE_CMS_ERROR, 111), "\r\n+CMS ERROR:  Protocol error, unspecified\r\n");
    EXPECT_EQ(cmeCms(settings(1, 0, 2), ATCI_RESULT_CODE_CMS_ERROR, 160), "\r\n+CMS ERROR: Command cannot be actioned \r\n");
    EXPECT_EQ(cmeCms(settings(1, 0, 1), ATCI_RESULT_CODE_CMS_ERROR, 500), "\r\n+CMS ERROR: 500\r\n");
    // CMEE 0 falls back to the plain ERROR, which follows ATV again: the next line expects "4\r".
    EXPECT_EQ(cmeCms(settings(1, 0, 0), ATCI_RESULT_CODE_CME_ERROR, 58), "\r\nERROR\r\n");
    EXPECT_EQ(cmeCms(settings(0, 0, 0), ATCI_RESULT_CODE_CMS_ERROR, 58), "4\r");
    // ATQ1 silences the result whatever CMEE says.
    EXPECT_EQ(cmeCms(settings(1, 1, 2), ATCI_RESULT_CODE_CME_ERROR, 58), "");
}

TEST(AtResult, LongestTextFitsTheResultBuffer) {
    std::string r = cmeCms(settings(1, 0, 2), ATCI_RESULT_CODE_CME_ERROR, 48);
    EXPECT_LE(r.size(), 200u);
    EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
}

TEST(AtResult, TablesAreSortedAndComplete) {
    // The counts are written out, so a new table row needs its count changed here and, for CME and
    // CMS, the last index checked below.
    struct {
        const osiValueStrMap_t *map;
        size_t count;
    } tables[] = {{zorv_at_res_text, 12}, {zorv_at_cme_text, 65}, {zorv_at_cms_text, 82}};
    for (const auto &t : tables) {
        for (size_t i = 0; i < t.count; i++) {
            ASSERT_NE(t.map[i].str, nullptr) << i;
            if (i > 0) {
                // Strictly ascending, so a duplicate code fails as well.
                EXPECT_LT(t.map[i - 1].value, t.map[i].value) << i;
            }
        }
    }
    EXPECT_EQ(zorv_at_cme_text[64].value, 181u);
    EXPECT_EQ(zorv_at_cms_text[81].value, 530u);
    EXPECT_STREQ(zorv_at_get_code_txt(9), "INVALID COMMAND LINE");
    // Code 10 is known but has an empty text, while the unknown code 12 gives null. Callers must
    // tell the two apart.
    EXPECT_STREQ(zorv_at_get_code_txt(10), "");
    EXPECT_EQ(zorv_at_get_code_txt(12), nullptr);
    EXPECT_STREQ(_getCCresultCodeText(3), "NO CARRIER");
}

// The lines that end a command, as a reader of the engine's output (the
// application image's synchronous AT call) recognises them: every final
// result of the table, and nothing else of it.
TEST(AtResult, FinalResultsAreKnownByTheirWholeLine) {
    // -1 means that the line does not end a command. OK is 0, so a caller must compare with -1 and
    // not test for zero.
    const struct {
        const char *line;
        int code;
    } cases[] = {
        {"OK", 0},          {"CONNECT", 1},     {"NO CARRIER", 3},  {"ERROR", 4},
        {"NO DIALTONE", 6}, {"BUSY", 7},        {"NO ANSWER", 8},   {"RING", -1},
        {"NOT SUPPORT", -1}, {"INVALID COMMAND LINE", -1}, {"SIM not inserted", -1}, {"", -1},
        {"OK ", -1},        {"BUSY2", -1},      {"no carrier", -1}, {"+CME ERROR: 3", -1},
        {"+ZIMG: NO CARRIER", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zorv_at_final_result_of(c.line), c.code) << '"' << c.line << '"';
    EXPECT_EQ(zorv_at_final_result_of(nullptr), -1);
}

TEST(AtResult, InformationTextFraming) {
    const auto v1 = settings(1, 0, 1), v0 = settings(0, 0, 1);
    // Padding 1 adds the leading CR LF only to the first text under ATV1, and 2 adds it to later
    // ones too. 3 leaves out the trailing CR LF, 4 the leading one and 0 both. The unknown value 9
    // acts like 1, and text that already has its framing does not get it twice.
    struct {
        zorv_at_live_setting_t s;
        bool first;
        const char *text;
        int padding;
        const char *out;
    } cases[] = {
        {v1, true, "+CSQ: 1", 1, "\r\n+CSQ: 1\r\n"},
        {v1, false, "+CSQ: 1", 1, "+CSQ: 1\r\n"},
        {v0, true, "+CSQ: 1", 1, "+CSQ: 1\r\n"},
        {v1, true, "\r\n+X\r\n", 1, "\r\n+X\r\n"},
        {v1, true, "x", 1, "\r\nx\r\n"},
        {v1, true, "raw", 0, "raw"},
        {v1, false, "t", 2, "\r\nt\r\n"},
        {v0, true, "t", 2, "t\r\n"},
        {v1, true, "t", 3, "\r\nt"},
        {v0, true, "t", 3, "t"},
        {v1, true, "t", 4, "t\r\n"},
        {v1, true, "t", 9, "\r\nt\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(info(c.s, c.first, c.text, c.padding), c.out) << c.text << " padding " << c.padding;
    // Empty text yields nothing, not even a bare CR LF.
    EXPECT_EQ(info(v1, true, "", 1), "");
}
