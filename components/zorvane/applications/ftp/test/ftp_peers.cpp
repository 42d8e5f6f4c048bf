// The FTP client tests' host peer (ftp_peers.h).
#include "ftp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Runs a real vsftpd as a child process for FTP client tests. The constructor does the whole
// set-up in order: a temporary folder, sample files, certificates when TLS is asked for, the
// configuration, then the spawn and a wait until the port accepts connections. A step that fails
// returns early and leaves ready_ false, so callers check ready() first. The readers return files
// from that folder, and the destructor stops the server before removing it.
extern char **environ;

namespace ftptest {

// Must be a full path, as posix_spawn does not search PATH; it also serves as argv[0].
const char *kVsftpd = "/usr/sbin/vsftpd";

namespace {

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    // Port 0 in the zeroed address lets the kernel choose a free one, and getsockname reads back
    // which. If either call fails the result stays 0.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Probes by making a real connection and dropping it at once, so the server sees a client that
// leaves without logging in.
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

} // namespace

Vsftpd::Vsftpd(bool tls, bool implicitTls, const char *maxTls)
{
    char tmpl[] = "/tmp/ftp-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return;
    // Set as soon as the folder exists, so that the destructor removes it even when a later step
    // returns early.
    dir_ = tmpl;
    root_ = dir_ + "/root";
    const std::string d = dir_ + "/";
    if (system(("mkdir -p " + root_ + "/pub " + root_ + "/incoming " + d + "empty").c_str()) != 0)
        return;
    std::ofstream(root_ + "/pub/hello.txt") << "hello from vsftpd\n";
    {
        std::ofstream big(root_ + "/pub/big.bin", std::ios::binary);
        // The period 251 does not divide a power of two, so blocks differ: byte 256 holds 5, not
        // 0, and a lost or repeated block shows.
        for (size_t i = 0; i < bigSize; i++)
            big.put(char(i % 251));
    }
    if (tls) {
        const std::string o = "openssl ";
        const std::string q = " >/dev/null 2>&1";
        std::ofstream(d + "san.ext") << "subjectAltName=DNS:10.0.2.2\n";
        // The order matters: the last command signs srv.csr with the CA made by the first. -nodes
        // leaves the keys without a passphrase, so the server can start unattended.
        if (system((o + "req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
                    "ca.crt -days 30 -subj '/CN=Test CA'" + q).c_str()) != 0 ||
            system((o + "req -x509 -newkey rsa:2048 -nodes -keyout " + d + "other.key -out " + d +
                    "other.crt -days 30 -subj '/CN=Other CA'" + q).c_str()) != 0 ||
            system((o + "req -new -newkey rsa:2048 -nodes -keyout " + d + "srv.key -out " + d +
                    "srv.csr -subj /CN=10.0.2.2" + q).c_str()) != 0 ||
            system((o + "x509 -req -in " + d + "srv.csr -CA " + d + "ca.crt -CAkey " + d +
                    "ca.key -CAcreateserial -days 30 -extfile " + d + "san.ext -out " + d + "srv.crt" + q)
                       .c_str()) != 0)
            return;
    }
    port_ = freePort();
    /* Runs as the launching user without changing root: anonymous log-in
     * only, the root folder being the test's own. */
    std::ofstream(d + "vsftpd.conf") << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
                                     << "\nbackground=NO\nrun_as_launching_user=YES\n"
                                     << "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\n"
                                     << "anon_root=" << root_ << "\nwrite_enable=YES\nanon_upload_enable=YES\n"
                                     << "anon_umask=022\nsecure_chroot_dir=" << d << "empty\n"
                                     << "allow_writeable_chroot=YES\npasv_enable=YES\n"
                                     << "seccomp_sandbox=NO\nisolate_network=NO\nisolate=NO\n"
                                     << "xferlog_enable=NO\ndual_log_enable=YES\nlog_ftp_protocol=YES\n"
                                     << "vsftpd_log_file=" << d << "vsftpd.log\n";
    /* Sessions are not resumed between the control and data connections:
     * each data connection runs its own handshake. */
    if (tls)
        std::ofstream(d + "vsftpd.conf", std::ios::app)
            << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
            << "require_ssl_reuse=NO\nrsa_cert_file=" << d << "srv.crt\n"
            << "rsa_private_key_file=" << d << "srv.key\n" << (implicitTls ? "implicit_ssl=YES\n" : "");
    /* An older protocol only: the server's OpenSSL is held to it through
     * its configuration file, and the ciphers and signatures those
     * versions need are let through. */
    std::vector<std::string> env;
    // The spawned server gets only the environment passed to it, so the current one is copied
    // before anything is added.
    for (char **e = environ; *e != nullptr; e++)
        env.push_back(*e);
    if (tls && maxTls != nullptr) {
        std::ofstream(d + "openssl.cnf") << "openssl_conf = peer_conf\n[peer_conf]\nssl_conf = ssl_sect\n"
                                         << "[ssl_sect]\nsystem_default = peer_tls\n[peer_tls]\nMaxProtocol = "
                                         << maxTls << "\nCipherString = DEFAULT@SECLEVEL=0\n";
        std::ofstream(d + "vsftpd.conf", std::ios::app) << "ssl_ciphers=DEFAULT@SECLEVEL=0\n";
        env.push_back("OPENSSL_CONF=" + d + "openssl.cnf");
    }
    std::vector<char *> envp;
    // Pointers are taken only once env is complete, since a later push_back could move the
    // strings.
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Without this flag the group setting is ignored; group 0 gives the child a new group numbered
    // by its own pid, which kill() relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const std::string conf = d + "vsftpd.conf";
    char *argv[] = {const_cast<char *>(kVsftpd), const_cast<char *>(conf.c_str()), nullptr};
    if (posix_spawn(&pid_, kVsftpd, nullptr, &attr, argv, envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attr);
    if (pid_ < 0)
        return;
    // Up to 500 tries 10 ms apart, about five seconds, after which ready_ stays false.
    for (int i = 0; i < 500 && !ready_; i++) {
        ready_ = accepting(port_);
        if (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Vsftpd::~Vsftpd()
{
    kill();
    if (!dir_.empty())
        (void)system(("rm -rf " + dir_).c_str());
}

void Vsftpd::kill()
{
    // Guards the negation below: -1 would become process 1, and 0 would mean the caller's own
    // group. It also makes a second call harmless.
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL); /* the group the server was started in */
    // Reaps the child, so no zombie remains and the server has ended when this returns.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Vsftpd::makeHuge() const
{
    // truncate does not create files, so the first call succeeds only if the file is there
    // already; otherwise the stream creates it empty and the second call extends it to 67108864
    // bytes.
    return truncate((root_ + "/pub/huge.bin").c_str(), off_t(hugeSize)) == 0 ||
           (std::ofstream(root_ + "/pub/huge.bin").good() &&
            truncate((root_ + "/pub/huge.bin").c_str(), off_t(hugeSize)) == 0);
}

std::string Vsftpd::file(const char *name) const
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(root_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Vsftpd::pem(const char *name) const
{
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Vsftpd::log() const
{
    // Read afresh on each call, so the result is what the server has written so far.
    std::ifstream f(dir_ + "/vsftpd.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace ftptest
