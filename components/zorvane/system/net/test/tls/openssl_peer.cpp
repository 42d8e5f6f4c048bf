// The TLS tests' host peers (openssl_peer.h).
#include "openssl_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

// Makes throwaway certificates by running the openssl command line and runs openssl as a child
// process that tests can connect to. The certificate class fills a temporary folder that its
// destructor removes, and the server class keeps its logs in that same folder, so the certificates
// must outlive the server. Starting a server picks a free port, spawns a shell command in its own
// process group and polls the log until openssl reports that it accepts. A plain listening socket
// serves as a peer that stays mute.
extern char **environ;

namespace tlstest {

const char *kOpenssl = "/usr/bin/openssl";
const char *kHostName = "tls.test";
const char *kSecondHostName = "second.test";
const char *kKeyPassword = "key-pass";
const char *kPskIdentity = "module-1";
const char *kPsk = "psk-secret-0123";

namespace {

// Gives the command's exit status, or -1 when the shell did not exit normally, so callers take
// only 0 as success.
int sh(const std::string &command)
{
    const int rc = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened reads as an empty string, which lets start() poll a log the child
// has not created yet.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed again so that the server can bind the number; 0 means that a call failed.
uint16_t freePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string tool() { return std::string(kOpenssl) + " "; }

} // namespace

Pki::Pki()
{
    char tmpl[] = "/tmp/tls-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    dir_ = tmpl;
    const std::string d = dir_ + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 ";
    // Each temporary stream closes at the end of its statement, so the extension files are
    // complete on disk before openssl reads them.
    std::ofstream(d + "san.ext") << "subjectAltName=DNS:" << kHostName << "\n";
    std::ofstream(d + "second.ext") << "subjectAltName=DNS:" << kSecondHostName << "\n";
    std::ofstream(d + "client.ext") << "extendedKeyUsage=clientAuth\n";
    // The order matters: both CAs and each request must exist before sign() uses them, and the
    // first failure skips the rest and leaves ok_ false. A validity of "-1" days puts the end date
    // a day in the past, which makes expired.crt.
    ok_ = sh(tool() + "req -x509" + ec + "-nodes -keyout " + d + "ca.key -out " + d + "ca.crt -days 30 -subj '/CN=Module Test CA'") == 0 &&
          sh(tool() + "req -x509" + ec + "-nodes -keyout " + d + "rogue.key -out " + d + "rogue.crt -days 30 -subj '/CN=Rogue CA'") == 0 &&
          sh(tool() + "req -new" + ec + "-nodes -keyout " + d + "srv.key -out " + d + "srv.csr -subj /CN=" + kHostName) == 0 &&
          sign("srv.csr", "ca", "30", "san.ext", "srv.crt") && sign("srv.csr", "ca", "-1", "san.ext", "expired.crt") &&
          sign("srv.csr", "rogue", "30", "san.ext", "untrusted.crt") &&
          sh(tool() + "req -new -key " + d + "srv.key -out " + d + "second.csr -subj /CN=" + kSecondHostName) == 0 &&
          sign("second.csr", "ca", "30", "second.ext", "second.crt") &&
          sh(tool() + "req -new" + ec + "-passout pass:" + kKeyPassword + " -keyout " + d + "cli.key -out " + d +
             "cli.csr -subj /CN=module") == 0 &&
          sign("cli.csr", "ca", "30", "client.ext", "cli.crt");
}

Pki::~Pki()
{
    // The folder name is empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty())
        sh("rm -rf '" + dir_ + "'");
}

std::string Pki::text(const char *name) const { return slurp(path(name)); }

// `ca` is a file stem: "rogue" selects rogue.crt and rogue.key in the folder.
bool Pki::sign(const char *csr, const char *ca, const char *days, const char *ext, const char *out)
{
    const std::string d = dir_ + "/";
    return sh(tool() + "x509 -req -in " + d + csr + " -CA " + d + ca + ".crt -CAkey " + d + ca +
              ".key -CAcreateserial -days " + days + " -extfile " + d + ext + " -out " + d + out) == 0;
}

Server::Server(const Pki &pki, const std::string &options, bool dtls)
{
    /* A port found free may be taken by another program before the server
     * binds it: then another one is tried. */
    for (int attempt = 0; attempt < 5 && !ready_; attempt++)
        start(pki, options, dtls);
}

void Server::start(const Pki &pki, const std::string &options, bool dtls)
{
    // Ends a child left by an earlier attempt that ran but never reported ready.
    stop();
    port_ = freePort(dtls ? SOCK_DGRAM : SOCK_STREAM);
    log_ = pki.path(("server-" + std::to_string(port_) + ".log").c_str());
    /* DTLS has no status page: the server prints what it receives, its
     * input held open so that it does not end the connection at once. */
    const std::string server = tool() + "s_server -accept 127.0.0.1:" + std::to_string(port_) +
                               (dtls ? " " : " -www ") + options + " >'" + log_ + "' 2>&1";
    // With exec the server replaces the shell, so pid_ is the server itself and the waitpid below
    // notices its exit.
    const std::string line = dtls ? "sleep 600 | " + server : "exec " + server;
    const char *argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child lead a new group numbered by its own pid, which stop() needs to
    // signal the whole pipeline.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(&pid_, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    /* Wall time, only so that a server that never comes up ends the test. */
    for (int i = 0; i < 1000 && slurp(log_).find("ACCEPT") == std::string::npos; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child is already reaped here, so its pid must not be signalled or waited for
            // again.
            pid_ = -1; /* it ended: the port was taken */
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready_ = slurp(log_).find("ACCEPT") != std::string::npos;
}

void Server::stop()
{
    // Only a positive pid names a child of ours; after the reset to -1 a repeated call does
    // nothing.
    if (pid_ > 0) {
        kill(-pid_, SIGTERM); /* the server and what feeds it */
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string Server::log() const { return slurp(log_); }

// Polls up to 500 times at 10 ms, about five seconds, then reads the log once more for the answer.
bool Server::logShows(const char *text) const
{
    /* Wall time, only so that a server that never prints ends the test. */
    for (int i = 0; i < 500 && log().find(text) == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log().find(text) != std::string::npos;
}

Server::~Server() { stop(); }

SilentServer::SilentServer()
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // port_ stays 0 unless all three calls succeed.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

SilentServer::~SilentServer() { close(fd_); }

} // namespace tlstest
