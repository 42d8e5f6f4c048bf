// The request's URL: scheme, host, port and path, parsed once when set.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <stdlib.h>
#include <string.h>

#include "http_client.h"

namespace http {

// Also the reset: the pointers end up null and the port 80, so a second call frees nothing. The
// struct must be zeroed or hold heap pointers of its own on entry, never uninitialised ones.
void freeUrl(zv_http_url &u)
{
    free(u.path);
    free(u.host);
    free(u.uri);
    memset(&u, 0, sizeof u);
    u.port = 80;
}

// Works on a private copy and on locals, touching `u` only once every part is accepted, so a
// refused URL leaves the previous one in place.
bool parseUrl(zv_http_url &u, const char *url, int len)
{
    char *whole = copyText(url, size_t(len));
    if (whole == nullptr)
        return false;
    uint8_t scheme;
    size_t skip;
    if (prefixNoCase(whole, "HTTP://")) {
        scheme = 0;
        skip = 7;
    } else if (prefixNoCase(whole, "HTTPS://")) {
        scheme = 1;
        skip = 8;
    } else {
        free(whole);
        return false;
    }
    const char *auth = whole + skip;
    const char *slash = strchr(auth, '/');
    const char *authEnd = slash != nullptr ? slash : auth + strlen(auth);
    const char *hostStart = auth, *hostEnd = authEnd, *portFrom = auth;
    const char *bracket = static_cast<const char *>(memchr(auth, '[', size_t(authEnd - auth)));
    if (bracket != nullptr) {
        const char *close = static_cast<const char *>(memchr(bracket, ']', size_t(authEnd - bracket)));
        if (close == nullptr) {
            free(whole);
            return false;
        }
        hostStart = bracket + 1;
        hostEnd = close;
        // The port is looked for after the bracket, as an IPv6 address has colons itself:
        // "[2001:db8::1]:8443" gives host "2001:db8::1" and port 8443.
        portFrom = close;
    }
    const char *colon = nullptr;
    for (const char *p = portFrom; p < authEnd; p++) {
        if (*p == ':')
            colon = p;
    }
    uint16_t port = scheme == 1 ? 443 : 80;
    if (colon != nullptr) {
        long v = 0;
        // Stopping once v passes 65535 keeps a long digit string from overflowing; a colon with no
        // digits leaves 0, refused below.
        for (const char *p = colon + 1; p < authEnd && *p >= '0' && *p <= '9' && v <= 65535; p++)
            v = v * 10 + (*p - '0');
        if (v < 1 || v > 65535) {
            free(whole);
            return false;
        }
        port = uint16_t(v);
        if (bracket == nullptr)
            hostEnd = colon;
    }
    char *host = copyText(hostStart, size_t(hostEnd - hostStart));
    char *uri = slash != nullptr ? copyText(slash, strlen(slash)) : copyText("/", 1);
    if (host == nullptr || uri == nullptr || host[0] == 0 || strpbrk(uri, " \r\n") != nullptr) {
        free(host);
        free(uri);
        free(whole);
        return false;
    }
    // The old strings go only now; `u` then owns the three new ones.
    freeUrl(u);
    u.path = whole;
    u.len = len;
    u.scheme = scheme;
    u.host = host;
    u.uri = uri;
    u.port = port;
    return true;
}

} // namespace http
