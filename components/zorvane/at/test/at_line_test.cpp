// Line assembly (S3, backspace, quotes, overflow, stray bytes), splitting a
// line into commands and cutting a command into name, type and parameters.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "zorv_at_line.h"

namespace {

// Runs raw bytes through the three steps that turn serial input into a command: assembling a line,
// splitting it, and parsing one command. Assembler feeds bytes in and records the lines that its
// sink receives, with kOverflow standing in for a line reported as a null pointer. Split does the
// same for the commands found in a line whose leading AT is already gone. Parsed registers its own
// rows, parses one command and frees its parameters again. The three share no objects, so each
// step is checked alone on literal input.
constexpr std::string_view kOverflow = "<overflow>";

// Must not be copied: cur holds a pointer to this object's own buffer, so a copy would go on
// writing into the original's.
struct Assembler {
    char buffer[ZORV_AT_LINE_BUF_SIZE];
    cur_at_t cur{buffer, 0, ZORV_AT_LINE_BUF_SIZE, false, false, false};
    std::vector<std::string> lines;
    uint8_t s3 = '\r';

    static void sink(void *ctx, const char *line, size_t len) {
        static_cast<Assembler *>(ctx)->lines.emplace_back(line ? std::string(line, len) : std::string(kOverflow));
    }
    // Returns the assembler's own result, which is true when the input stops right after S3 and
    // the line is held back in case a LF follows.
    bool feed(const std::string &bytes) {
        return zorv_at_assemble(&cur, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), s3, sink, this);
    }
    // Delivers a line that is still held back for a LF, so a test need not send a further byte.
    void flush() { zorv_at_queue_buffered(&cur, sink, this); }
};

// Commands pushed before a syntax error stay in cmds, so a case with rc -1 can still list some.
struct Split {
    std::vector<std::string> cmds;
    bool single = false;
    int rc = 0;
    explicit Split(const std::string &rest) {
        rc = zorv_at_split_line(rest.data(), rest.size(), push, this, &single);
    }
    static bool push(void *ctx, const char *t, size_t n) {
        static_cast<Split *>(ctx)->cmds.emplace_back(t, n);
        return true;
    }
};

void nopHandler(zv_at_cmd_t *) {}

// The count 3 in Parsed must follow this table. The last row has a name but no handler, to show
// that such a row is answered as unknown.
const zv_at_desc_t kAppRows[] = {
    {"+TST", nopHandler, 0},
    {"+JSN", nopHandler, ZORV_AT_CONSTRAINS_JSON},
    {"+NOHANDLER", nullptr, 0},
};

struct Parsed {
    // Zeroed first, because the destructor hands cmd to zorv_at_free_params even after a refused
    // parse.
    zv_at_cmd_t cmd{};
    int rc;
    explicit Parsed(const std::string &text) {
        zorv_app_at_add(kAppRows, 3);
        rc = zorv_at_parse_command(text.data(), text.size(), &cmd);
    }
    // Copying a Parsed would pass the same parameter pointers to zorv_at_free_params twice.
    ~Parsed() { zorv_at_free_params(&cmd); }
    // Does not check i, so compare param_count with ASSERT before calling it.
    std::string param(unsigned i) const { return std::string(cmd.params[i]->value, cmd.params[i]->length); }
};

} // namespace

TEST(AtLineAssembly, LinesEndAtS3AndWaitForLf) {
    Assembler a;
    EXPECT_TRUE(a.feed("AT+CSQ\r"));
    EXPECT_TRUE(a.cur.waiting_lf);
    EXPECT_TRUE(a.lines.empty()) << "S3 as the last byte waits for a LF";
    a.flush();
    EXPECT_EQ(a.lines, (std::vector<std::string>{"AT+CSQ\r"}));
    // The first LF belongs to the CR already seen and is swallowed, not taken as the start of a
    // new line. The input ends in LF, so nothing is held back and the result is false.
    EXPECT_FALSE(a.feed("\nAT\r\nat+cmee=1\r\n"));
    EXPECT_EQ(a.lines, (std::vector<std::string>{"AT+CSQ\r", "AT\r", "at+cmee=1\r"}));
}

TEST(AtLineAssembly, ByteRules) {
    // The q after the last S3 is a byte other than LF, which releases the held line without a
    // flush. Without it these lines would stay in the buffer and the lists would be empty.
    struct {
        const char *in;
        std::vector<std::string> out;
    } cases[] = {
        {"xyzAT+A\rq", {"AT+A\r"}},                       // stray bytes before AT
        {"AX AT+B\rq", {"AT+B\r"}},                       // A not followed by T
        {"A T + C S Q\rq", {"AT+CSQ\r"}},                 // spaces outside quotes
        {"AT+X=\"a b\" ,1\rq", {"AT+X=\"a b\",1\r"}},     // quotes keep spaces
        {"AT+CSQQ\b\rq", {"AT+CSQ\r"}},                   // backspace
        {"\b\bAT\b\b\bAT+Z\rq", {"AT+Z\r"}},              // backspace on empty buffer
        {"AT+X=\"a\rAT+Y\rq", {"AT+X=\"a\r", "AT+Y\r"}}, // S3 inside quotes still ends the line
        {"\r\n\r\n", {}},
    };
    for (const auto &c : cases) {
        Assembler a;
        a.feed(c.in);
        EXPECT_EQ(a.lines, c.out) << c.in;
    }
}

// S3 is compared before backspace editing. Otherwise 0x08 would erase the A and the line would
// never end.
TEST(AtLineAssembly, BackspaceAsS3EndsTheLine) {
    Assembler a;
    a.s3 = 0x08;
    a.feed("AT+A\bx");
    EXPECT_EQ(a.lines, (std::vector<std::string>{"AT+A\b"}));
}

TEST(AtLineAssembly, OverlongLineIsDroppedAndReportedAtItsEnd) {
    Assembler a;
    // 3005 characters come before S3. Exactly two entries must result, one overflow report and the
    // next command, so no fragment of the long line gets through.
    std::string longLine = "AT+X=" + std::string(3000, '1') + "\rAT+OK\rq";
    a.feed(longLine);
    ASSERT_EQ(a.lines.size(), 2u);
    EXPECT_EQ(a.lines[0], kOverflow);
    EXPECT_EQ(a.lines[1], "AT+OK\r");
    EXPECT_FALSE(a.cur.errSync);

    // 2070 bytes plus S3 is the longest line that fits.
    Assembler b;
    std::string fits = "AT" + std::string(2068, '1') + "\rq";
    b.feed(fits);
    ASSERT_EQ(b.lines.size(), 1u);
    EXPECT_EQ(b.lines[0].size(), 2071u);
}

TEST(AtLineAssembly, BinaryGarbageNeverOverrunsTheBuffer) {
    Assembler a;
    std::string junk;
    // 7919 is odd, so any 256 consecutive values of i give each byte value once, S3, backspace and
    // quotes included. The leading AT below matters, as stray bytes before it would just be
    // dropped.
    for (int i = 0; i < 20000; i++)
        junk.push_back(static_cast<char>((i * 7919) & 0xFF));
    a.feed("AT" + junk);
    EXPECT_LT(a.cur.buffLen, a.cur.buffSize);
    for (const auto &l : a.lines)
        EXPECT_LE(l.size(), 2071u);
}

TEST(AtLineSplit, Commands) {
    // single is true only if the whole text is one command with no semicolon after it: "E0" is
    // single, "E0;" is not. A dial command runs up to the semicolon or the end, so the letters and
    // signs in "D123p45Wi" do not split it.
    struct {
        const char *rest;
        int rc;
        bool single;
        std::vector<std::string> cmds;
    } cases[] = {
        {"E0V1", 0, false, {"E0", "V1"}},
        {"E0;+CMEE=2", 0, false, {"E0", "+CMEE=2"}},
        {"+CMEE=1;+CSQ", 0, false, {"+CMEE=1", "+CSQ"}},
        {"+CSQ", 0, true, {"+CSQ"}},
        {"E0", 0, true, {"E0"}},
        {"E", 0, true, {"E"}},
        {"&F0E0", 0, false, {"&F0", "E0"}},
        {"DT*99#", 0, true, {"DT*99#"}},
        {"D+123", 0, true, {"D+123"}},
        {"D+123I;", 0, false, {"D+123I"}},
        {"D123p45Wi;+CLCC", 0, false, {"D123p45Wi", "+CLCC"}},
        {"E0D*#21#;", 0, false, {"E0", "D*#21#"}},
        {"E0S0=1", 0, false, {"E0", "S0=1"}},
        {"+X=\"a;b\";+Y", 0, false, {"+X=\"a;b\"", "+Y"}},
        {"+X=\"a\"b\";+Y", 0, false, {"+X=\"a\"b\"", "+Y"}},
        {"E0;", 0, false, {"E0"}},
        {"E?", -1, false, {}},
        {"EV", -1, false, {}},
        {"+CMEE=2;AT+CSQ", -1, false, {"+CMEE=2"}},
        {"ATE0", -1, false, {}},
        {"&1", -1, false, {}},
        {"+X=\"abc", -1, false, {}},
        {"=1", -1, false, {}},
        {";", -1, false, {}},
        {"\x80+X", -1, false, {}},
    };
    for (const auto &c : cases) {
        Split s(c.rest);
        EXPECT_EQ(s.rc, c.rc) << c.rest;
        EXPECT_EQ(s.single, c.single) << c.rest;
        EXPECT_EQ(s.cmds, c.cmds) << c.rest;
    }
}

TEST(AtCommandParse, TypesAndNames) {
    // Only a question mark directly after the name or after the equals sign selects read or test.
    // In "+TST=1?" it is part of the value. For refused commands type and params are fillers and
    // are not compared.
    struct {
        const char *text;
        int rc;
        uint8_t type;
        unsigned params;
    } cases[] = {
        {"+TST", 0, AT_CMD_EXE, 0},
        {"+tst?", 0, AT_CMD_READ, 0},
        {"+TST=?", 0, AT_CMD_TEST, 0},
        {"+TST=1?", 0, AT_CMD_SET, 1},
        {"+TST=", 0, AT_CMD_SET, 0},
        {"+TST?x", ZORV_AT_PARSE_SYNTAX, 0, 0},
        {"+TST?=1", ZORV_AT_PARSE_SYNTAX, 0, 0},
        {"+TST=?1", ZORV_AT_PARSE_SYNTAX, 0, 0},
        {"+UNKNOWN", ZORV_AT_PARSE_UNKNOWN, 0, 0},
        {"+NOHANDLER", ZORV_AT_PARSE_UNKNOWN, 0, 0},
        {"+ABCDEFGHIJKLMNOPQRSTUVWXY=1", ZORV_AT_PARSE_NAME_TOO_LONG, 0, 0},
    };
    for (const auto &c : cases) {
        Parsed p(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(p.cmd.type, c.type) << c.text;
            EXPECT_EQ(p.cmd.param_count, c.params) << c.text;
            EXPECT_EQ(p.cmd.desc, &kAppRows[p.cmd.desc - kAppRows]);
        }
    }
    Parsed q("+TST=1?");
    EXPECT_EQ(q.param(0), "1?");
}

TEST(AtCommandParse, Parameters) {
    // A quote closes the parameter only before a comma or the end of the text, so the one in front
    // of b is kept as content.
    Parsed a("+TST=\"a\"b\",2");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.cmd.param_count, 2);
    EXPECT_EQ(a.param(0), "\"a\"b\"");
    EXPECT_EQ(a.param(1), "2");

    Parsed b("+TST=,3");
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(b.cmd.param_count, 2);
    EXPECT_EQ(b.cmd.params[0]->type, ZORV_AT_PARAM_EMPTY);
    bool ok = true;
    EXPECT_EQ(zorv_atParamDefUint(b.cmd.params[0], 7, &ok), 7u);
    EXPECT_EQ(zorv_atParamUint(b.cmd.params[1], &ok), 3u);
    EXPECT_TRUE(ok);

    // A trailing comma opens one more, empty parameter, whereas "+TST=" alone has none.
    Parsed c("+TST=1,");
    ASSERT_EQ(c.cmd.param_count, 2);
    EXPECT_EQ(c.cmd.params[1]->type, ZORV_AT_PARAM_EMPTY);

    Parsed d("+TST=\"abc");
    EXPECT_EQ(d.rc, ZORV_AT_PARSE_SYNTAX);
}

TEST(AtCommandParse, ParameterCountLimits) {
    std::string p24 = "+TST=0", p25;
    // Adds 1 to 23 after the leading 0, which makes 24 parameters, the most that are accepted. p25
    // has one more.
    for (int i = 1; i < 24; i++)
        p24 += "," + std::to_string(i);
    p25 = p24 + ",24";
    Parsed a(p24);
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.cmd.param_count, 24);
    Parsed b(p25);
    EXPECT_EQ(b.rc, ZORV_AT_PARSE_TOO_MANY);
}

TEST(AtCommandParse, OverlongParameterRefusesTheCommand) {
    Parsed a("+TST=1," + std::string(2049, 'x') + ",3");
    EXPECT_EQ(a.rc, ZORV_AT_PARSE_PARAM_TOO_LONG) << "a truncated command must not run";
    Parsed b("+TST=" + std::string(2048, 'x'));
    EXPECT_EQ(b.rc, 0);
}

TEST(AtCommandParse, JsonParameters) {
    const std::string json = "=\"{\"a\":\"1\",\"b\":2}\",5";
    Parsed a("+JSN" + json);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.cmd.param_count, 2);
    EXPECT_EQ(a.param(0), "\"{\"a\":\"1\",\"b\":2}\"");
    EXPECT_EQ(a.param(1), "5");
    // Without the JSON flag the quote after 1 is followed by a comma and ends the parameter there.
    // With it, the same text stays whole up to the quote before ",5".
    Parsed b("+TST" + json);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.param(0), "\"{\"a\":\"1\"");
}

TEST(AtCommandParse, BuiltinRowsWithoutHandlerAnswerAsUnknown) {
    Parsed a("L0");
    EXPECT_EQ(a.rc, ZORV_AT_PARSE_UNKNOWN);
    Parsed b("M");
    EXPECT_EQ(b.rc, ZORV_AT_PARSE_UNKNOWN);
}
