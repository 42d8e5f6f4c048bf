/* The certificate-check setting: a client and a server handshake through
 * memory (no network needed), the server presenting a certificate the
 * client cannot verify (no CA chain configured). Off: the handshake fails as
 * the library decides. On: it completes, and the session still reports the
 * failed verification. */
#include <gtest/gtest.h>

#include <string.h>

#include <deque>

#include "mbedtls/certs.h"
#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_crt.h"
#include "tls_cert_check.h"

namespace {

/* One direction of the connection. */
struct Pipe {
    std::deque<unsigned char> bytes;
};

// One side's view of the two pipes. It only borrows them, so both pipes must outlive each
// handshake call that uses the End.
struct End {
    Pipe *in, *out;
};

// Takes the whole buffer at once because the deque grows as needed, so a writer is not told to
// wait and no partial write occurs.
int sendTo(void *ctx, const unsigned char *buf, size_t len)
{
    auto *e = static_cast<End *>(ctx);
    e->out->bytes.insert(e->out->bytes.end(), buf, buf + len);
    return int(len);
}

int recvFrom(void *ctx, unsigned char *buf, size_t len)
{
    auto *e = static_cast<End *>(ctx);
    // An empty pipe means "nothing yet", not end of stream. WANT_READ makes mbedtls_ssl_handshake
    // return to the loop, which gives the other end its turn; without it a single thread could not
    // run both sides.
    if (e->in->bytes.empty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    size_t n = 0;
    // Hands over at most len bytes and may return fewer; the library asks again for the rest of a
    // record.
    while (n < len && !e->in->bytes.empty()) {
        buf[n++] = e->in->bytes.front();
        e->in->bytes.pop_front();
    }
    return int(n);
}

struct Outcome {
    int client = 0, server = 0;
    uint32_t verify = 0;
};

// Runs one complete handshake in a single thread by letting client and server take turns. Setup
// checks use EXPECT because gtest's ASSERT macros need a function that returns void.
Outcome handshake(bool ignoreFailures)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);

    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    mbedtls_x509_crt_init(&crt);
    mbedtls_pk_init(&key);
    EXPECT_EQ(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(mbedtls_test_srv_crt),
                                     mbedtls_test_srv_crt_len),
              0);
    EXPECT_EQ(mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(mbedtls_test_srv_key),
                                   mbedtls_test_srv_key_len, nullptr, 0),
              0);

    mbedtls_ssl_config cconf, sconf;
    mbedtls_ssl_config_init(&cconf);
    mbedtls_ssl_config_init(&sconf);
    mbedtls_ssl_config_defaults(&cconf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_config_defaults(&sconf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&cconf, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_ssl_conf_rng(&sconf, mbedtls_ctr_drbg_random, &drbg);
    // Makes verification mandatory, so a failed check ends the handshake unless the flag set below
    // changes that.
    mbedtls_ssl_conf_authmode(&cconf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_own_cert(&sconf, &crt, &key);
    zorv_mbedtls_ssl_set_ignore_cert_flag(&cconf, ignoreFailures ? 1 : 0);

    mbedtls_ssl_context client, server;
    mbedtls_ssl_init(&client);
    mbedtls_ssl_init(&server);
    mbedtls_ssl_setup(&client, &cconf);
    mbedtls_ssl_setup(&server, &sconf);
    mbedtls_ssl_set_hostname(&client, "localhost");
    Pipe up, down;
    // The pipes are crossed: what the client writes to up is what the server reads, and down
    // carries the replies.
    End cEnd{&down, &up}, sEnd{&up, &down};
    mbedtls_ssl_set_bio(&client, &cEnd, sendTo, recvFrom, nullptr);
    mbedtls_ssl_set_bio(&server, &sEnd, sendTo, recvFrom, nullptr);

    Outcome o;
    // Both results start as WANT_READ so that the first round calls both ends.
    o.client = o.server = MBEDTLS_ERR_SSL_WANT_READ;
    // The bound turns a stalled exchange, with both ends waiting on empty pipes, into a failed
    // expectation instead of an endless loop.
    for (int round = 0; round < 100; round++) {
        // An end that has finished or failed is not called again; mbedtls does not allow a context
        // to continue after a fatal error.
        if (o.client == MBEDTLS_ERR_SSL_WANT_READ || o.client == MBEDTLS_ERR_SSL_WANT_WRITE)
            o.client = mbedtls_ssl_handshake(&client);
        if (o.server == MBEDTLS_ERR_SSL_WANT_READ || o.server == MBEDTLS_ERR_SSL_WANT_WRITE)
            o.server = mbedtls_ssl_handshake(&server);
        const bool clientDone = o.client != MBEDTLS_ERR_SSL_WANT_READ && o.client != MBEDTLS_ERR_SSL_WANT_WRITE;
        const bool serverDone = o.server != MBEDTLS_ERR_SSL_WANT_READ && o.server != MBEDTLS_ERR_SSL_WANT_WRITE;
        // A client error ends the loop at once, since the server might wait forever for its next
        // message. A client result of 0 is not enough: the server may still have bytes to read, so
        // the loop goes on until it is done too.
        if (clientDone && (serverDone || o.client != 0))
            break;
    }
    // The result lives in the session, so it is read before the contexts are freed.
    o.verify = mbedtls_ssl_get_verify_result(&client);

    mbedtls_ssl_free(&client);
    mbedtls_ssl_free(&server);
    mbedtls_ssl_config_free(&cconf);
    mbedtls_ssl_config_free(&sconf);
    mbedtls_x509_crt_free(&crt);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return o;
}

} // namespace

TEST(NetTlsCertCheck, OffTheUnverifiableServerIsRefused)
{
    const Outcome o = handshake(false);
    EXPECT_NE(o.client, 0);
    EXPECT_NE(o.verify, 0u);
}

TEST(NetTlsCertCheck, OnTheHandshakeCompletesAndTheFailureStaysReadable)
{
    const Outcome o = handshake(true);
    EXPECT_EQ(o.client, 0);
    EXPECT_EQ(o.server, 0);
    // Tests just the not-trusted bit, as other verification bits may be set beside it.
    EXPECT_NE(o.verify & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
}
