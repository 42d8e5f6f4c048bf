// The HTTP client tests' host peers (http_peers.h).
#include "http_peers.h"

#include <ctype.h>
#include <errno.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "sim_chip.h"
#include "sim_modem_packet.h"

// Runs two local servers for HTTP client tests. Nginx fills a temporary directory with keys,
// certificates, content and a configuration, starts the server on two loopback ports, and counts
// as ready once both accept. ScriptedServer serves one connection at a time on its own thread,
// recording each request before writing a fixed reply. That thread shares atomics with owes(), the
// callback that reports work still pending on the host side, and a mutex guards the recorded
// requests.
extern char **environ;

namespace httptest {

const char *kNginx = "/usr/sbin/nginx";
const char *kOpenssl = "/usr/bin/openssl";
const char *kUser = "module";
const char *kPassword = "pa:ss-word";

namespace {

int sh(const std::string &command)
{
    const int rc = system((command + " >/dev/null 2>&1").c_str());
    // A shell that did not exit normally gives -1, so callers need only compare with 0.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Binds to port 0, so the kernel picks an unused one, and getsockname reads back which. On failure
// the result is -1 and *port is left as it was.
int boundSocket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t freePort()
{
    uint16_t port = 0;
    int fd = boundSocket(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Probes with a real connect and closes again without sending a byte.
bool accepting(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace

Nginx::Nginx()
{
    char tmpl[] = "/tmp/http-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    dir_ = tmpl;
    const std::string d = dir_ + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 ";
    std::ofstream(d + "san.ext") << "subjectAltName=DNS:tls.test\n";
    const std::string o = std::string(kOpenssl) + " ";
    // Order matters: the CA pair, then the server's key and request, then the signature that needs
    // both. The first failure returns with ready_ false; dir_ is already set, so the destructor
    // still removes the directory.
    if (sh(o + "req -x509" + ec + "-nodes -keyout " + d + "ca.key -out " + d + "ca.crt -days 30 -subj '/CN=Test CA'") != 0 ||
        sh(o + "req -new" + ec + "-nodes -keyout " + d + "srv.key -out " + d + "srv.csr -subj /CN=tls.test") != 0 ||
        sh(o + "x509 -req -in " + d + "srv.csr -CA " + d + "ca.crt -CAkey " + d + "ca.key -CAcreateserial -days 30 -extfile " +
           d + "san.ext -out " + d + "srv.crt") != 0)
        return;
    sh("mkdir -p " + d + "www/private " + d + "www/upload " + d + "www/gz " + d + "tmp");
    sh("chmod -R 777 " + d + "www/upload");
    std::ofstream(d + "www/hello.txt") << "hello from nginx\n";
    std::ofstream(d + "www/new.txt") << "moved here\n";
    std::ofstream(d + "www/private/secret.txt") << "the secret\n";
    {
        // The enclosing block closes both streams, so the files are complete before nginx starts.
        // The pattern's period of 251 is not a power of two: byte 256 is 5, not 0, so a lost or
        // repeated 256-byte block shows.
        std::ofstream big(d + "www/big.bin", std::ios::binary);
        for (int i = 0; i < 50000; i++)
            big.put(char(i % 251));
        std::ofstream text(d + "www/gz/text.txt");
        for (int i = 0; i < 2000; i++)
            text << "line " << i << " of a text that compresses well\n";
    }
    // The inner sh keeps this redirection apart from the one sh() appends; in a single command the
    // later /dev/null would win and leave the hash file empty.
    if (sh("sh -c \"" + o + "passwd -apr1 '" + kPassword + "' > " + d + "hash\"") != 0)
        return;
    std::string hash = slurp(d + "hash");
    // The line end openssl prints must not become part of the htpasswd entry.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    std::ofstream(d + "htpasswd") << kUser << ":" << hash << "\n";
    port_ = freePort();
    tlsPort_ = freePort();
    std::ofstream conf(d + "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "nginx.pid;\n"
         << "error_log " << d << "error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n access_log " << d << "access.log;\n"
         << " client_body_temp_path " << d << "tmp/body; proxy_temp_path " << d << "tmp/proxy;\n"
         << " fastcgi_temp_path " << d << "tmp/fcgi; uwsgi_temp_path " << d << "tmp/uwsgi; scgi_temp_path " << d
         << "tmp/scgi;\n"
         << " default_type application/octet-stream; keepalive_timeout 30;\n"
         << " types { text/plain txt; }\n"
         << " server {\n  listen 127.0.0.1:" << port_ << ";\n  listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
         << "  server_name tls.test;\n  ssl_certificate " << d << "srv.crt;\n  ssl_certificate_key " << d
         << "srv.key;\n  root " << d << "www;\n"
         << "  location /upload/ { dav_methods PUT; create_full_put_path on; }\n"
         << "  location /private/ { auth_basic \"module\"; auth_basic_user_file " << d << "htpasswd; }\n"
         << "  location = /old { return 302 /new.txt; }\n"
         << "  location = /method { return 200 \"$request_method $content_length\\n\"; }\n"
         << "  location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
         << " }\n}\n";
    // Flushes the configuration before nginx reads it; the stream would otherwise stay open until
    // the constructor ends.
    conf.close();
    // With exec, and with daemon and master process off, pid_ is the serving process itself, the
    // one the destructor signals and reaps.
    const std::string line = "exec " + std::string(kNginx) + " -p " + d + " -c " + d + "nginx.conf >" + d +
                             "nginx.out 2>&1";
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        pid_ = -1;
        return;
    }
    /* Wall time, only so that a server that never comes up ends the test. */
    for (int i = 0; i < 500 && !(accepting(port_) && accepting(tlsPort_)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends after 500 waits of 10 ms, about five seconds, so both ports are asked
    // once more.
    ready_ = accepting(port_) && accepting(tlsPort_);
}

Nginx::~Nginx()
{
    // A pid of -1 must not reach kill, where it means every process that may be signalled. Waiting
    // for the exit keeps nginx from writing into the directory during its removal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty())
        sh("rm -rf '" + dir_ + "'");
}

std::string Nginx::file(const char *name) const { return slurp(path(name)); }

ScriptedServer::ScriptedServer(std::string reply, bool closeAfter) : reply_(std::move(reply)), closeAfter_(closeAfter)
{
    // Listening starts before the thread does, so a client can connect as soon as it knows the
    // port.
    fd_ = boundSocket(&port_);
    listen(fd_, 4);
    peerId_ = sim::modem::packet::addHostPeer([this] { return owes(); });
    // Made on the test's (firmware) thread, the thread's start state is freed
    // by the server's own (host) thread: it must be host memory.
    sim::HostAllocScope host;
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    // The callback uses this object, so it is unregistered first. The thread is joined before fd_
    // closes because it polls that descriptor; its waits last 20 ms, which bounds the delay in
    // seeing stop_.
    sim::modem::packet::removeHostPeer(peerId_);
    stop_ = true;
    thread_.join();
    close(fd_);
}

std::vector<std::string> ScriptedServer::requests()
{
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
}

/* A connection waiting to be taken, request bytes not yet read, or reply
 * bytes the connection has room for: the module's clock waits for those,
 * not for the module's own bytes, nor for the module to make room (a
 * reply of megabytes fills the connection long before it is written). */
bool ScriptedServer::owes() const
{
    if (working_)
        return true;
    // Read once, since run() may set conn_ to -1 between the checks.
    const int c = conn_;
    int unread = 0;
    if (c >= 0 && ioctl(c, FIONREAD, &unread) == 0 && unread > 0)
        return true;
    // Room to write counts only while replying_: an idle connection is normally writable and would
    // look like pending work.
    pollfd out = {c, POLLOUT, 0};
    if (c >= 0 && replying_ && poll(&out, 1, 0) > 0)
        return true;
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void ScriptedServer::run()
{
    while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        // Covers the moment when accept has taken the connection off the queue but conn_ does not
        // show it yet.
        working_ = true;
        const int c = accept(fd_, nullptr, nullptr);
        conn_ = c;
        working_ = false;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            const ssize_t n = read(c, buf, sizeof buf);
            // On end of stream or error, whatever arrived is still recorded and answered.
            if (n <= 0)
                break;
            request.append(buf, size_t(n));
        }
        /* A body announced by Content-Length is read too. */
        const size_t headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string lower = request.substr(0, headEnd);
            for (char &ch : lower)
                ch = char(tolower(uint8_t(ch)));
            // The leading line break keeps a name such as x-content-length from matching; 17 is
            // the length of the searched text. With headEnd 100 and a length of 5, reading goes on
            // to 109 bytes, counting body bytes that came with the head.
            const size_t at = lower.find("\r\ncontent-length:");
            const size_t want = at == std::string::npos ? 0 : size_t(atol(lower.c_str() + at + 17));
            while (request.size() < headEnd + 4 + want && !stop_) {
                pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 20) <= 0)
                    continue;
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, size_t(n));
            }
        }
        working_ = true;
        {
            // Recorded before the reply, so a test that has seen reply bytes finds the request in
            // requests().
            std::lock_guard<std::mutex> l(lock_);
            requests_.push_back(request);
        }
        // Set before working_ is cleared, so owes() finds no gap between the two.
        replying_ = true;
        working_ = false;
        size_t written = 0;
        while (written < reply_.size() && !stop_) {
            pollfd q = {c, POLLOUT, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            // Writable means room for some bytes, perhaps not all, so the send must not block past
            // stop_. MSG_NOSIGNAL turns a connection closed by the client into an error instead of
            // a SIGPIPE that ends the process.
            const ssize_t n = send(c, reply_.data() + written, reply_.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                perror("scripted reply");
                break;
            }
            written += n > 0 ? size_t(n) : 0;
        }
        replying_ = false;
        if (!closeAfter_) {
            /* Silent or kept open: held until the test ends. */
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Cleared before the close, so owes() does not pick up a descriptor number the system may
        // reuse.
        conn_ = -1;
        close(c);
    }
}

} // namespace httptest
