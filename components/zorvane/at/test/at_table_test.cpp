// The built-in command table and the lookup through the hook and the
// application table.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <set>
#include <string>

#include "zorv_at.h"

namespace {

void appHandler(zv_at_cmd_t *) {}

std::string lowerCase(std::string s) {
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Each built-in row is looked up by its own name and must come back as the very same pointer, so a
// duplicated name, or a search that lands on a neighbouring row, fails here.
TEST(AtCmdTable, EveryRowIsFoundInEitherCase) {
    std::set<std::string> names;
    unsigned constrained = 0;
    for (unsigned i = 0; i < ZV_AT_CMD_TABLE_SIZE; i++) {
        const zv_at_desc_t *row = zorv_at_builtin_row(i);
        ASSERT_NE(row, nullptr) << i;
        std::string name = row->name;
        names.insert(name);
        // The comparison yields 0 or 1, so this counts the rows whose constrains value is 2.
        constrained += row->constrains == 2;
        EXPECT_EQ(zorv_at_search_desc(name.data(), name.size()), row) << name;
        std::string lower = lowerCase(name);
        EXPECT_EQ(zorv_at_search_desc(lower.data(), lower.size()), row) << lower;
    }
    EXPECT_EQ(zorv_at_builtin_row(ZV_AT_CMD_TABLE_SIZE), nullptr);
    // The set drops repeated names, so this is the number of distinct commands; adding or removing
    // a row means changing this figure.
    EXPECT_EQ(names.size(), 202u); // with +CGEREP, which turns the +CGEV codes on
    EXPECT_EQ(constrained, 55u);
    for (const char *n : {"A", "S24", "&Y", "^SSIT", "+CSQ", "+ZWSETMAC", "+ZCELLSELECTCFG"})
        EXPECT_TRUE(names.count(n)) << n;
}

TEST(AtCmdTable, UnknownNamesAreNotFound) {
    // The application table is state shared between tests, so it is emptied first.
    zorv_app_at_add(nullptr, 0);
    // Near misses: one letter too many, a bare prefix, an unused letter, and a byte above 0x7F,
    // which is negative where char is signed.
    for (const char *n : {"+CSQQ", "+CS", "B", "&Z", "+", "+CPIN3", "+ZCELLSELECTCFGX", "S1", "+C\xc3Q"})
        EXPECT_EQ(zorv_at_search_desc(n, strlen(n)), nullptr) << n;
    EXPECT_EQ(zorv_at_search_desc("+CSQ", 0), nullptr);
    // Only the typed length counts: "+CSQ" out of "+CSQ=1".
    EXPECT_NE(zorv_at_search_desc("+CSQ=1", 4), nullptr);
}

TEST(AtCmdTable, HookAndApplicationTable) {
    static const zv_at_desc_t app[] = {
        {"+CSQ", appHandler, 0},
        {"+MYAPPLICATIONCMD1", appHandler, 0},
        {nullptr, appHandler, 0},
        {"+MYJSON", appHandler, ZORV_AT_CONSTRAINS_JSON},
    };
    // The count of 4 includes the row with the null name; the search has to step over it to reach
    // "+MYJSON" at index 3.
    zorv_app_at_add(app, 4);
    const zv_at_desc_t *builtin = zorv_at_search_desc("+CSQ", 4);
    EXPECT_NE(builtin, &app[0]) << "the built-in row wins";
    EXPECT_EQ(zorv_at_search_desc("+myapplicationcmd1", 18), &app[1]);
    EXPECT_EQ(zorv_at_search_desc("+MYJSON", 7), &app[3]);
    EXPECT_EQ(zorv_at_search_desc("+MYJS", 5), nullptr);

    // Static storage lets the captureless lambda name this row, and keeps the returned pointer
    // valid after the call.
    static const zv_at_desc_t hooked = {"+HOOKED", appHandler, 0};
    zv_atcmd_set_search_hook([](const char *name, size_t len) -> const zv_at_desc_t * {
        return len == 7 && strncmp(name, "+HOOKED", 7) == 0 ? &hooked : nullptr;
    });
    EXPECT_EQ(zorv_at_search_desc("+HOOKED", 7), &hooked);
    // The hook answers null for this name, so the search must go on to the application table.
    EXPECT_EQ(zorv_at_search_desc("+MYJSON", 7), &app[3]);
    zv_atcmd_set_search_hook(nullptr);
    zorv_app_at_add(nullptr, 0);
    EXPECT_EQ(zorv_at_search_desc("+MYJSON", 7), nullptr);
}
