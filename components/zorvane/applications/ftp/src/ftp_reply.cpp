// What the FTP client reads from the server's control connection and what
// it builds from it: the reply codes, the starting directory of a 257 reply,
// and the paths and URLs of later transfers, which start from that
// directory. Kept apart from the transfer library so that it can be driven
// with any reply a server may send (the fuzz driver).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ftp_client.h"

namespace ftp {

char *copyText(const char *s, size_t n)
{
    char *p = static_cast<char *>(malloc(n + 1));
    if (p != nullptr) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

void replaceText(char **field, const char *s, size_t n)
{
    free(*field);
    *field = copyText(s, n);
}

/* An IPv6 literal written without brackets (more than one colon). */
bool bareIpv6(const char *host)
{
    const char *first = strchr(host, ':');
    return host[0] != '[' && first != nullptr && strchr(first + 1, ':') != nullptr;
}

/* ---- remote paths ---- */

/* The path to ask for, relative to the server's starting directory as an
 * ftp URL's path is: a name that begins with the starting directory loses
 * it, an absolute name is kept, any other goes under the current
 * directory. */
bool remotePath(const FTPCONNECTION *c, const char *name, char *out, size_t cap)
{
    size_t apLen = c->server_ap != nullptr ? strlen(c->server_ap) : 0;
    if (apLen > 0 && c->server_ap[apLen - 1] == '/')
        apLen--;
    int n;
    if (apLen > 0 && strncmp(name, c->server_ap, apLen) == 0 && (name[apLen] == '/' || name[apLen] == '\0')) {
        n = snprintf(out, cap, "%s", name[apLen] != '\0' ? name + apLen : "/");
    } else if (name[0] == '/') {
        n = snprintf(out, cap, "%s", name);
    } else {
        const size_t dl = strlen(c->currentDir);
        const bool slash = dl > 1 && c->currentDir[dl - 1] != '/';
        n = snprintf(out, cap, "%s%s%s", c->currentDir, slash ? "/" : "", name);
    }
    return n > 0 && size_t(n) < cap;
}

/* scheme://host followed by the path, every byte of the path other than
 * the unreserved ones and '/' percent-encoded, so that no name can end the
 * path (';type=', '?', '#') or reach the server as something else. */
bool buildUrl(const FTPCONNECTION *c, const char *path, char *url, size_t cap)
{
    const char *scheme = c->ssl_enable == 1 ? "ftps" : "ftp";
    const bool brackets = bareIpv6(c->hostname);
    int n = snprintf(url, cap, "%s://%s%s%s", scheme, brackets ? "[" : "", c->hostname, brackets ? "]" : "");
    if (n <= 0 || size_t(n) >= cap)
        return false;
    size_t at = size_t(n);
    static const char kHex[] = "0123456789ABCDEF";
    for (const char *p = path; *p != '\0'; p++) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           strchr("-._~/", ch) != nullptr;
        if (at + (plain ? 1 : 3) >= cap)
            return false;
        if (plain) {
            url[at++] = char(ch);
        } else {
            url[at++] = '%';
            url[at++] = kHex[ch >> 4];
            url[at++] = kHex[ch & 0x0F];
        }
    }
    url[at] = '\0';
    return true;
}

/* Records each reply code and the directory of a 257 reply. */
void trackReply(FTPCONNECTION *c, const char *line, size_t len)
{
    if (len > 4 && line[0] >= '0' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
        line[2] <= '9') {
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        if (code >= 100 && code <= 600)
            c->last_reply_code = code;
        if (code == 257 && line[3] == ' ' && line[4] == '"') {
            const char *start = line + 5;
            const void *end = memchr(start, '"', len - 5);
            if (end != nullptr)
                replaceText(&c->last_reply_Dir, start, size_t(static_cast<const char *>(end) - start));
        }
    }
}

} // namespace ftp
