/* The TLS context store: a fresh context's defaults, the range checks of
 * the options (a refused value leaves the context as it was), the CA lists
 * cut at ten and replaced whole, the expiry switch as bit 0 of the ignore
 * mask, the cipher list copied and cleared, and the string options' owned
 * copies; reads and resets under the store's lock; the session cache
 * emptied when an option that shapes the handshake changes. Each test runs
 * on the firmware's test thread (the store has a lock, a kernel object). */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include "osi_api.h"
#include "sim_harness.h"
#include "zv_ssl.h"

namespace {

// The tests differ only in the body they hand to inFirmware, which starts the firmware anew for
// each, so no option set in one test is seen by the next. The bodies run on the firmware's test
// thread and reach the test's locals by reference.
class SslConfig : public ::testing::Test {
protected:
    /* `body` on a freshly started firmware, the contexts made; their
     * strings freed afterwards. */
    template <typename Body>
    void inFirmware(Body body)
    {
        const sim::RunResult r = sim::runFirmware([&] {
            zorv_ssl_ctx_int();
            // A failed ASSERT inside the body returns from that lambda alone, so the clean-up
            // below still runs and frees what the test had stored by then.
            body();
            // The loop goes over every context and not just the one a test used, so a test may
            // pick any id without its own clean-up.
            for (int id = 0; id < ZV_SSL_CTX_NUM; id++) {
                zv_ssl_config *c = zorv_ssl_cfg_get_by_id(id);
                char *none[1] = {nullptr};
                // The count of 0 is what makes the new list empty; the array with its single null
                // is there only to have something to pass.
                zv_ssl_conf_set(c, ZV_SSL_CONF_CA_PATHS, none, 0);
                zv_ssl_conf_set(c, ZV_SSL_CONF_CA_TEXTS, none, 0);
                // Clearing by the paths option also clears a certificate set as texts: both
                // options fill the same three strings, as StringOptionsAreOwnedCopies shows.
                zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_PATHS, nullptr, nullptr, nullptr);
                zv_ssl_conf_set(c, ZV_SSL_CONF_CIPHERSUITES, nullptr);
                zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_IDENTITY, nullptr);
                zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, nullptr);
            }
        });
        // Checked here because a panic or a time-out ends the firmware run early: expectations the
        // body never reached would otherwise count as passed.
        ASSERT_TRUE(r.finished) << "panicked " << r.panicked << ", timed out " << r.timedOut;
    }
};

TEST_F(SslConfig, FreshContextDefaults)
{
    inFirmware([&] {
        for (int id = 0; id < ZV_SSL_CTX_NUM; id++) {
            // Each output starts at a value that is not its expected default, so a read that
            // returns 0 without writing anything fails the comparison below.
            int version = -1, mode = -1, sni = -1, timeout = -1, expire = -1, certsign = -1, multi = -1, cache = -1;
            int transport = -1;
            // The expected mask is 0, so this one starts at 1 for the same reason.
            uint32_t mask = 1;
            zv_ssl_config *c = zorv_ssl_cfg_get_by_id(id);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(zorv_ssl_ctx_get_version(id, &version), 0);
            EXPECT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_TRANSPORT, &transport), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_verify_mode(id, &mode), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_sni(id, &sni), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_negotiation_timeout(id, &timeout), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_ignore_expire(id, &expire), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_ignore_invalid_certsign(id, &certsign), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_ignore_certitem(id, &mask), 0);
            EXPECT_EQ(zorv_ssl_ctx_get_ignore_multi_certchain_verify(id, &multi), 0);
            EXPECT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_SESSION_CACHE, &cache), 0);
            // 4 is the setting for any version, where 1 to 3 each ask for a single one; the
            // handshake tests run against openssl show what each of them accepts.
            EXPECT_EQ(version, 4);
            EXPECT_EQ(transport, 0);
            EXPECT_EQ(mode, 1) << "the server is verified by default";
            EXPECT_EQ(sni, 0);
            EXPECT_EQ(timeout, 300);
            EXPECT_EQ(expire, 0);
            EXPECT_EQ(certsign, 0);
            EXPECT_EQ(mask, 0u);
            EXPECT_EQ(multi, 0);
            EXPECT_EQ(cache, 1);
        }
        // Valid ids run from 0 to 5. The two neighbours of that range must give null, and not a
        // pointer to memory beside the records.
        EXPECT_EQ(zorv_ssl_cfg_get_by_id(6), nullptr);
        EXPECT_EQ(zorv_ssl_cfg_get_by_id(-1), nullptr);
        EXPECT_EQ(zv_ssl_conf_init(nullptr), -3);
        EXPECT_EQ(zorv_ssl_get_dtls_buffer_size(), 1460);
    });
}

/* Values outside an option's range, unknown options and contexts outside
 * 0..5 are refused with -3 and change nothing. */
TEST_F(SslConfig, RangeChecks)
{
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(0);
        // The calls run while this array is being initialised, in the order written, so all
        // refusals have already happened when the loop compares the codes. The reads after the
        // loop therefore see the combined effect of every row.
        struct Case {
            const char *what;
            int rc;
        } cases[] = {
            {"context 6", zorv_ssl_ctx_set_version(6, 3)},
            {"context -1", zorv_ssl_ctx_set_verify_mode(-1, 0)},
            {"version 5", zorv_ssl_ctx_set_version(0, 5)},
            {"version -1", zorv_ssl_ctx_set_version(0, -1)},
            {"transport 2", zorv_ssl_ctx_set_transport(0, 2)},
            {"verify mode 4", zorv_ssl_ctx_set_verify_mode(0, 4)},
            {"sni 2", zorv_ssl_ctx_set_sni(0, 2)},
            {"ignore expiry 2", zorv_ssl_ctx_set_ignore_expire(0, 2)},
            {"ignore certsign 2", zorv_ssl_ctx_set_ignore_invalid_certsign(0, 2)},
            {"multi chain 2", zorv_ssl_ctx_set_ignore_multi_certchain_verify(0, 2)},
            {"session cache 2", zv_ssl_conf_set(c, ZV_SSL_CONF_SESSION_CACHE, 2)},
            {"dtls version 2", zv_ssl_conf_set(c, ZV_SSL_CONF_DTLS_VERSION, 2)},
            {"renegotiation 2", zv_ssl_conf_set(c, ZV_SSL_CONF_RENEGOTIATION, 2)},
            {"option 0", zv_ssl_conf_set(c, 0, 1)},
            {"option 21", zv_ssl_conf_set(c, 21, 1)},
            {"null record", zv_ssl_conf_set(nullptr, ZV_SSL_CONF_VERSION, 1)},
        };
        for (const Case &k : cases)
            EXPECT_EQ(k.rc, -3) << k.what;
        // Zero is neither of the expected values (4 and 1), so a read that fails here cannot look
        // like an unchanged context.
        int version = 0, mode = 0;
        zorv_ssl_ctx_get_version(0, &version);
        zorv_ssl_ctx_get_verify_mode(0, &mode);
        EXPECT_EQ(version, 4);
        EXPECT_EQ(mode, 1);
        int out = 0;
        void *cb = nullptr;
        EXPECT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_NEGOTIATE_TIMEOUT_CB, &cb), -3) << "the callback is set only";
        EXPECT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_VERSION, nullptr), -3);
        EXPECT_EQ(zorv_ssl_ctx_get_version(7, &out), -3);
        // A valid value is still taken after all the refusals, which shows that the -3 results
        // came from the values and not from a context that refuses everything.
        EXPECT_EQ(zorv_ssl_ctx_set_version(0, 3), 0);
        zorv_ssl_ctx_get_version(0, &version);
        EXPECT_EQ(version, 3);
    });
}

TEST_F(SslConfig, CaListsCutAtTenAndReplacedWhole)
{
    inFirmware([&] {
        // Twelve names are two more than a list holds. The longest, /ca11.pem, needs 10 bytes with
        // its terminator, so 16 are enough.
        char names[12][16];
        char *paths[12];
        for (int i = 0; i < 12; i++) {
            snprintf(names[i], sizeof names[i], "/ca%d.pem", i);
            paths[i] = names[i];
        }
        // Ten slots are as many as a read can fill, since no longer list is ever stored.
        char *got[10] = {};
        int count = 0;
        ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(2, paths, 12), 0);
        ASSERT_EQ(zorv_ssl_ctx_get_ca_chain(2, got, &count), 0);
        // Of the twelve entries 0 to 9 are kept and 10 and 11 are dropped without an error, so a
        // caller learns of the cut only by reading the list back.
        EXPECT_EQ(count, 10);
        EXPECT_STREQ(got[9], "/ca9.pem");
        EXPECT_NE(got[0], paths[0]) << "the context keeps copies";

        // A long list followed by a short one: if the second set only wrote over the first entry,
        // two of the three older paths would remain and the count would be 3 instead of 1.
        ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(2, paths, 3), 0);
        ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(2, paths + 5, 1), 0);
        ASSERT_EQ(zorv_ssl_ctx_get_ca_chain(2, got, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(got[0], "/ca5.pem");

        // Three entries go in and the read counts 2, so the count is the number of texts present
        // and not the number of slots that were set.
        char *withGap[3] = {paths[0], nullptr, paths[2]};
        ASSERT_EQ(zorv_ssl_ctx_set_ca_chain(2, withGap, 3), 0);
        ASSERT_EQ(zorv_ssl_ctx_get_ca_chain(2, got, &count), 0);
        EXPECT_EQ(count, 2) << "a null entry stays null";
        EXPECT_EQ(zorv_ssl_ctx_get_ca_chain(2, nullptr, &count), -3);

        // The text list has the same limit of ten. The strings passed are file names and no
        // certificates, yet they are accepted: the store does not parse a text when it is set.
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(2);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_CA_TEXTS, paths, 12), 0);
        ASSERT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_CA_TEXTS, got, &count), 0);
        EXPECT_EQ(count, 10);
    });
}

TEST_F(SslConfig, IgnoreSwitches)
{
    inFirmware([&] {
        uint32_t mask = 0;
        int expire = 0;
        // 0x0C is bits 2 and 3. Switching the expiry option on adds bit 0 and gives 0x0D;
        // switching it off must give 0x0C again, so the switch may neither overwrite the mask nor
        // clear it.
        ASSERT_EQ(zorv_ssl_ctx_set_ignore_certitem(1, 0x0C), 0);
        ASSERT_EQ(zorv_ssl_ctx_set_ignore_expire(1, 1), 0);
        zorv_ssl_ctx_get_ignore_certitem(1, &mask);
        zorv_ssl_ctx_get_ignore_expire(1, &expire);
        EXPECT_EQ(mask, 0x0Du);
        EXPECT_EQ(expire, 1);
        ASSERT_EQ(zorv_ssl_ctx_set_ignore_expire(1, 0), 0);
        zorv_ssl_ctx_get_ignore_certitem(1, &mask);
        EXPECT_EQ(mask, 0x0Cu) << "only bit 0 cleared";
        // The refused 2 comes while bit 0 is clear, so a set that treated any non-zero value as on
        // would show up as 0x0D in the next read.
        EXPECT_EQ(zorv_ssl_ctx_set_ignore_expire(1, 2), -3);
        zorv_ssl_ctx_get_ignore_certitem(1, &mask);
        EXPECT_EQ(mask, 0x0Cu);
    });
}

TEST_F(SslConfig, CipherListCopiedAndCleared)
{
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(3);
        // The list carries no length: the 0 at its end is what stops the copy, and it has to be
        // copied too, as stored[2] checks.
        int list[] = {0xC02B, 0xC02F, 0};
        ASSERT_EQ(zorv_ssl_ctx_set_ciphersuites(3, list), 0);
        int *stored = nullptr;
        ASSERT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_CIPHERSUITES, &stored), 0);
        ASSERT_NE(stored, nullptr);
        EXPECT_NE(stored, list);
        EXPECT_EQ(stored[0], 0xC02B);
        EXPECT_EQ(stored[1], 0xC02F);
        EXPECT_EQ(stored[2], 0);
        // A list that begins with 0xFFFF asks for the library's own suites. It is not stored as a
        // list; the context's pointer becomes null instead.
        int libraryDefault[] = {0xFFFF, 0};
        ASSERT_EQ(zorv_ssl_ctx_set_ciphersuites(3, libraryDefault), 0);
        // stored still points at the earlier copy before this read, so the null afterwards must
        // have been written by it.
        zv_ssl_conf_get(c, ZV_SSL_CONF_CIPHERSUITES, &stored);
        EXPECT_EQ(stored, nullptr);
    });
}

// A caller may set back what a read handed out (the context's own copies):
// the new copies must be taken before the old ones are freed.
TEST_F(SslConfig, ListsHandedBackFromAReadAreKeptWhole)
{
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(4);
        char a[] = "/first-ca.pem", b[] = "/second-ca.pem";
        char *paths[2] = {a, b};
        // Paths and texts are separate lists of the context, so the hand-back is tried on each.
        for (int type : {ZV_SSL_CONF_CA_PATHS, ZV_SSL_CONF_CA_TEXTS}) {
            SCOPED_TRACE(type);
            ASSERT_EQ(zv_ssl_conf_set(c, type, paths, 2), 0);
            char *got[ZV_SSL_CA_MAX] = {};
            int count = 0;
            ASSERT_EQ(zv_ssl_conf_get(c, type, got, &count), 0);
            ASSERT_EQ(count, 2);
            // got holds the context's own pointers, so the strings passed in are the very ones
            // this call replaces. Freeing the old list first would leave it copying from freed
            // memory.
            ASSERT_EQ(zv_ssl_conf_set(c, type, got, count), 0);
            // The result is read into a fresh array because the pointers in got may be stale once
            // the list has been replaced.
            char *again[ZV_SSL_CA_MAX] = {};
            ASSERT_EQ(zv_ssl_conf_get(c, type, again, &count), 0);
            ASSERT_EQ(count, 2);
            EXPECT_STREQ(again[0], a);
            EXPECT_STREQ(again[1], b);
        }

        int list[] = {0xC02B, 0xC02F, 0};
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_CIPHERSUITES, list), 0);
        int *stored = nullptr;
        ASSERT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_CIPHERSUITES, &stored), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_CIPHERSUITES, stored), 0);
        // The pointer is fetched again for the same reason: the set may have put the list in a new
        // place and freed the one stored pointed to.
        ASSERT_EQ(zv_ssl_conf_get(c, ZV_SSL_CONF_CIPHERSUITES, &stored), 0);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored[0], 0xC02B);
        EXPECT_EQ(stored[1], 0xC02F);
        EXPECT_EQ(stored[2], 0);
    });
}

TEST_F(SslConfig, StringOptionsAreOwnedCopies)
{
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(4);
        char cert[] = "/c.pem", key[] = "/k.pem", pwd[] = "pw";
        ASSERT_EQ(zorv_ssl_ctx_set_own_cert(4, cert, key, pwd), 0);
        char *gc = nullptr, *gk = nullptr, *gp = nullptr;
        ASSERT_EQ(zorv_ssl_ctx_get_own_cert(4, &gc, &gk, &gp), 0);
        EXPECT_STREQ(gc, "/c.pem");
        EXPECT_STREQ(gk, "/k.pem");
        EXPECT_STREQ(gp, "pw");
        // A different address with the same text proves a copy, so the caller's buffers may go
        // away after the set.
        EXPECT_NE(gc, cert);
        EXPECT_EQ(c->client_cert_type, false);
        EXPECT_EQ(zorv_ssl_ctx_get_own_cert(4, &gc, nullptr, &gp), -3) << "every output is required";

        /* The very pointer stored is kept; null clears. */
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_TEXTS, gc, nullptr, gp), 0);
        char *gc2 = nullptr, *gk2 = nullptr, *gp2 = nullptr;
        zv_ssl_conf_get(c, ZV_SSL_CONF_OWN_CERT_TEXTS, &gc2, &gk2, &gp2);
        // The pointers are compared and not the texts: handing back a stored string must leave
        // that string in place, so a caller's pointer to it remains good.
        EXPECT_EQ(gc2, gc);
        EXPECT_EQ(gk2, nullptr);
        EXPECT_EQ(gp2, gp);
        // The strings set as paths came back through the texts option, so only this flag tells
        // whether they are file names or PEM texts. It follows the option used last.
        EXPECT_EQ(c->client_cert_type, true);

        char *identity = nullptr, *psk = nullptr;
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_IDENTITY, "module"), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "secret"), 0);
        zv_ssl_conf_get(c, ZV_SSL_CONF_PSK_IDENTITY, &identity);
        zv_ssl_conf_get(c, ZV_SSL_CONF_PSK_KEY, &psk);
        EXPECT_STREQ(identity, "module");
        EXPECT_STREQ(psk, "secret");
        // psk is non-null from the read above, so the null seen after clearing the key can only
        // come from the second read.
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, nullptr), 0);
        zv_ssl_conf_get(c, ZV_SSL_CONF_PSK_KEY, &psk);
        EXPECT_EQ(psk, nullptr);
    });
}

/* The session cache holds only a session made under the context's present
 * options: a change of an option that shapes the handshake or the check of
 * the server (resuming skips that check) empties it and gives the context a
 * new options serial, so that a session set up before the change neither
 * saves nor is offered; setting a value the context already holds, a
 * refused value, or an option the handshake does not depend on keeps it.
 * Each row starts from a reset context with one CA path, one pre-shared key
 * and a cached entry planted in its cache. */
TEST_F(SslConfig, HandshakeOptionChangesEmptyTheSessionCache)
{
    // These are static because the rows' lambdas become plain function pointers and so cannot
    // capture anything. sameCaPath holds the same text as caPath at another address, which makes
    // its row show that the store compares texts and not pointers.
    static char caPath[] = "/ca.pem", sameCaPath[] = "/ca.pem", otherCaPath[] = "/other.pem";
    static char cert[] = "/c.pem", key[] = "/k.pem", pwd[] = "pw";
    static int oneSuite[] = {0xC02B, 0};
    static int libraryDefault[] = {0xFFFF, 0};
    using Set = int (*)(zv_ssl_config *c);
    // rc is what the row's call must return. emptied serves for two checks, the cache and the
    // options serial, because the two must change together or not at all.
    struct Case {
        const char *what;
        Set set;
        int rc;
        bool emptied;
    } cases[] = {
        {"version", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_VERSION, 3); }, 0, true},
        {"transport", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_TRANSPORT, 1); }, 0, true},
        {"cipher list", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_CIPHERSUITES, oneSuite); }, 0,
         true},
        {"verification mode", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_AUTH_MODE, 0); }, 0, true},
        {"CA paths",
         [](zv_ssl_config *c) {
             // The array and its pointer live only as long as this call, which is enough because
             // the store takes its own copies before returning.
             char *paths[] = {otherCaPath};
             return zv_ssl_conf_set(c, ZV_SSL_CONF_CA_PATHS, paths, 1);
         },
         0, true},
        {"CA paths cleared", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_CA_PATHS, nullptr, 0); }, 0,
         true},
        {"CA texts",
         [](zv_ssl_config *c) {
             char *texts[] = {otherCaPath};
             return zv_ssl_conf_set(c, ZV_SSL_CONF_CA_TEXTS, texts, 1);
         },
         0, true},
        {"client certificate files",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_PATHS, cert, key, pwd); }, 0, true},
        {"client certificate texts",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_OWN_CERT_TEXTS, cert, key, pwd); }, 0, true},
        {"name indication", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_SNI, 1); }, 0, true},
        {"expiry disregarded", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_IGNORE_EXPIRE, 1); }, 0,
         true},
        {"failed chains disregarded",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN, 1); }, 0, true},
        {"failure mask", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_IGNORE_CERTITEM, 0x8u); }, 0,
         true},
        {"DTLS version", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_DTLS_VERSION, 1); }, 0, true},
        {"pre-shared key identity",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_IDENTITY, "module"); }, 0, true},
        {"pre-shared key", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "other-key"); }, 0,
         true},
        {"pre-shared key cleared", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, nullptr); },
         0, true},
        {"reset", [](zv_ssl_config *c) { return zv_ssl_conf_init(c); }, 0, true},
        /* The same value again. */
        {"the same version", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_VERSION, 4); }, 0, false},
        {"the same verification mode", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_AUTH_MODE, 1); },
         0, false},
        {"the same CA path, another copy",
         [](zv_ssl_config *c) {
             char *paths[] = {sameCaPath};
             return zv_ssl_conf_set(c, ZV_SSL_CONF_CA_PATHS, paths, 1);
         },
         0, false},
        {"the library's cipher list, none stored",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_CIPHERSUITES, libraryDefault); }, 0, false},
        {"the same pre-shared key", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "key"); }, 0,
         false},
        {"the same failure mask", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_IGNORE_CERTITEM, 0u); },
         0, false},
        /* Refused. */
        {"verification mode 4", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_AUTH_MODE, 4); }, -3,
         false},
        /* What the handshake does not depend on. */
        {"time limit", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_NEGOTIATE_TIMEOUT, 60); }, 0,
         false},
        {"time-limit callback",
         [](zv_ssl_config *c) {
             return zv_ssl_conf_set(c, ZV_SSL_CONF_NEGOTIATE_TIMEOUT_CB, zv_ssl_handshake_timeout_cb(nullptr), c);
         },
         0, false},
        {"multi-chain switch",
         [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN, 1); }, 0, false},
        {"renegotiation", [](zv_ssl_config *c) { return zv_ssl_conf_set(c, ZV_SSL_CONF_RENEGOTIATION, 1); }, 0, false},
    };
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(1);
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            // Without the reset a row would inherit the options of the one before, and a row meant
            // to repeat a default, such as version 4, would turn into a real change.
            zv_ssl_conf_init(c);
            char *paths[] = {caPath};
            ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_CA_PATHS, paths, 1), 0);
            ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "key"), 0);
            // The entry is planted only after the CA path and the key are set, because those two
            // changes empty the cache themselves.
            zv_ssl_conf_lock();
            // Only the port and the host name are filled in. They mark the entry as present and
            // are no session that could be resumed.
            c->ssl_session_cache.remote_port = 443;
            strcpy(reinterpret_cast<char *>(c->ssl_session_cache.session_hostname), "cached.test");
            // Noted after the row's preparation, so that only the call under test can make it
            // differ.
            const uint32_t serial = c->options_serial;
            zv_ssl_conf_unlock();

            EXPECT_EQ(k.set(c), k.rc);
            zv_ssl_conf_lock();
            // Both marks have to be gone; an entry with only one of them cleared does not count as
            // emptied.
            const bool emptied = c->ssl_session_cache.remote_port == 0 && c->ssl_session_cache.session_hostname[0] == 0;
            // Only a difference is asked for, so the test does not depend on how the next serial
            // is chosen.
            const bool newSerial = c->options_serial != serial;
            zv_ssl_conf_unlock();
            EXPECT_EQ(emptied, k.emptied);
            EXPECT_EQ(newSerial, k.emptied);
        }
    });
}

/* An option call made on a second task of better priority while the test
 * thread holds the contexts' lock. */
struct LockedOut {
    // A plain function pointer, so the lambdas given to it capture nothing and leave their results
    // in the globals below.
    void (*call)(zv_ssl_config *conf);
    zv_ssl_config *conf = nullptr;
    // Written by the second task and polled by the test thread, hence atomic.
    std::atomic<bool> done{false};
};

void runLockedOut(void *arg)
{
    auto *l = static_cast<LockedOut *>(arg);
    l->call(l->conf);
    // Set only after the call has returned, so a false value seen after the second task had time
    // to run means that the call is still waiting.
    l->done = true;
    osiThreadExit();
}

int gVersionRead = -1;
// Points at the context's own copy and is not owned here. It is good only until the key next
// changes, so the test compares it before it starts the reset.
char *gPskRead = nullptr;

/* Reads and resets take the lock as changes do: one made while another
 * task holds it waits for it, and then sees what that task left. A text a
 * read hands out is the context's own copy: it stays valid while the
 * reader holds the lock. */
TEST_F(SslConfig, ReadsAndResetsWaitForTheLock)
{
    inFirmware([&] {
        zv_ssl_config *c = zorv_ssl_cfg_get_by_id(5);
        // These are the values a read would return if it did not wait: 3 and first-key here,
        // against the 2 and second-key set later under the lock.
        ASSERT_EQ(zorv_ssl_ctx_set_version(5, 3), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "first-key"), 0);
        LockedOut read, reset;
        read.conf = reset.conf = c;
        read.call = [](zv_ssl_config *conf) {
            zv_ssl_conf_get(conf, ZV_SSL_CONF_VERSION, &gVersionRead);
            zv_ssl_conf_get(conf, ZV_SSL_CONF_PSK_KEY, &gPskRead);
        };
        reset.call = [](zv_ssl_config *conf) { zv_ssl_conf_init(conf); };

        // Taken before the second task exists, so its read cannot slip in ahead of the lock.
        zv_ssl_conf_lock();
        osiThreadCreate("confread", runLockedOut, &read, OSI_PRIORITY_NORMAL + 2, 4096, 0);
        // The sleep gives the second task time to run as far as it can; a read that ignored the
        // lock would be finished by the end of it.
        osiThreadSleep(100);
        EXPECT_FALSE(read.done) << "a read while another task holds the lock";
        // The holder changes options while it has the lock, and these calls take the lock as well,
        // so it must let its own holder in again; otherwise the test would hang here.
        ASSERT_EQ(zorv_ssl_ctx_set_version(5, 2), 0);
        ASSERT_EQ(zv_ssl_conf_set(c, ZV_SSL_CONF_PSK_KEY, "second-key"), 0);
        zv_ssl_conf_unlock();
        // At most 100 sleeps of 10 ms, about a second, so a task that never gets the lock fails
        // the check below instead of blocking the run.
        for (int i = 0; i < 100 && !read.done; i++)
            osiThreadSleep(10);
        EXPECT_TRUE(read.done);
        EXPECT_EQ(gVersionRead, 2);
        EXPECT_STREQ(gPskRead, "second-key");

        zv_ssl_conf_lock();
        osiThreadCreate("confreset", runLockedOut, &reset, OSI_PRIORITY_NORMAL + 2, 4096, 0);
        osiThreadSleep(100);
        EXPECT_FALSE(reset.done) << "a reset while another task holds the lock";
        // The reset is already waiting at this point. The text is read and compared before the
        // unlock, since the reset may free it as soon as the lock is released.
        char *psk = nullptr;
        zv_ssl_conf_get(c, ZV_SSL_CONF_PSK_KEY, &psk);
        EXPECT_STREQ(psk, "second-key") << "the holder's text freed under it";
        zv_ssl_conf_unlock();
        for (int i = 0; i < 100 && !reset.done; i++)
            osiThreadSleep(10);
        EXPECT_TRUE(reset.done);
        int version = 0;
        zorv_ssl_ctx_get_version(5, &version);
        zv_ssl_conf_get(c, ZV_SSL_CONF_PSK_KEY, &psk);
        // Version 4 and no key are the defaults of a fresh context, so the reset that had to wait
        // was carried out in full and not dropped.
        EXPECT_EQ(version, 4);
        EXPECT_EQ(psk, nullptr);
    });
}

} // namespace
