/* The control socket: its numbers are decimal, and a client that sends
 * without reading is dropped while the others keep their answers and the
 * server stops at once. */
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "control_socket.h"

namespace {

namespace control = sim::module::control;

/* A generous guard, so that a server that hangs fails the test instead of
 * hanging it; no verdict depends on how fast the host is. */
constexpr int kGuardMs = 30000;

std::string runDir()
{
    char dir[] = "/tmp/control-socket-test.XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return dir;
}

int connectTo(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "connect " << path << ": " << strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

/* One command and its answer line ("" when none came within the guard). */
std::string ask(int fd, const std::string &line)
{
    std::string text = line + "\n";
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
        return "";
    std::string answer;
    while (answer.empty() || answer.back() != '\n') {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, kGuardMs) != 1)
            return "";
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            return "";
        answer.push_back(c);
    }
    answer.pop_back();
    return answer;
}

std::string statusValue(const std::string &key)
{
    std::string status = control::execute("status");
    size_t at = status.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    size_t start = at + key.size() + 2;
    return status.substr(start, status.find(' ', start) - start);
}

TEST(ControlSocket, NumbersAreDecimalOnly)
{
    struct Case {
        const char *line;
        bool ok;
        const char *tac; /* the world's tracking area code afterwards */
    };
    const Case cases[] = {
        {"cell 10 1 1 1", true, "10"},
        {"cell 010 1 1 1", true, "10"}, /* a leading zero is not octal */
        {"cell 0x10 1 1 1", false, "10"},
        {"cell 0X1 1 1 1", false, "10"},
        {"cell 1e2 1 1 1", false, "10"},
        {"cell 017 1 1 1", true, "17"},
        {"cell 65536 1 1 1", false, "17"},
        {"cell -1 1 1 1", false, "17"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = control::execute(c.line);
        EXPECT_EQ(answer.rfind(c.ok ? "OK" : "ERROR", 0), 0u) << answer;
        EXPECT_EQ(statusValue("tac"), c.tac);
    }
}

/* "sim=N" stands anywhere on the line, before the command's name too. */
TEST(ControlSocket, TheSimMayComeFirst)
{
    for (const char *line : {"sim=1 status", "status sim=1"}) {
        SCOPED_TRACE(line);
        std::string answer = control::execute(line);
        EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
        EXPECT_NE(answer.find(" sim=1 "), std::string::npos) << answer;
    }
    EXPECT_EQ(control::execute("sim=1"), "ERROR no command, only sim=1 (try: help)");
    EXPECT_EQ(control::execute("sim=2 status"), "ERROR sim=2: sim=0 or sim=1");
}

/* "help" answers one line per command and then "OK"; "help <command>"
 * that command's line alone. */
TEST(ControlSocket, HelpIsOneLinePerCommand)
{
    std::string help = control::execute("help");
    std::vector<std::string> lines;
    for (size_t at = 0; at <= help.size();) {
        size_t end = help.find('\n', at);
        lines.push_back(help.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? help.size() + 1 : end + 1;
    }
    ASSERT_EQ(lines.size(), control::commands().size() + 1);
    EXPECT_EQ(lines.back(), "OK");
    for (size_t i = 0; i < control::commands().size(); i++) {
        const std::string name = control::commands()[i].name;
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), name);
        EXPECT_EQ(control::execute("help " + name), "OK " + lines[i]);
    }
    EXPECT_EQ(control::execute("help nosuch"), "ERROR no command nosuch (try: help)");
}

/* A refused value is named with what it takes; the usage follows. */
TEST(ControlSocket, ARefusedValueIsNamed)
{
    struct Case {
        const char *line;
        const char *named; /* how the answer starts */
    };
    const Case cases[] = {
        {"signal 0x10 -10 -70 5", "ERROR rsrp 0x10: not a decimal number, -140..-44 (usage: signal "},
        {"signal -100 -10 -70 31", "ERROR sinr 31: outside -20..30 (usage: "},
        {"cell 1 2 504 1", "ERROR pci 504: outside 0..503 (usage: "},
        {"gsmcell 1 2 3 4 10", "ERROR bs-pa-mfrms 10: outside 2..9 (usage: "},
        {"reg home 300", "ERROR reject-cause 300: outside 0..255 (usage: "},
        {"reg away", "ERROR state away: not a registration state (usage: "},
        {"pin open", "ERROR state open: not a PIN state (usage: "},
        {"pin pin 4", "ERROR pin-tries 4: outside 0..3 (usage: "},
        {"neighbour add 1 2 -100 -10 5 1 2 12x45", "ERROR plmn 12x45: not 5 or 6 digits (usage: "},
        {"reject 0", "ERROR emm-cause 0: outside 1..254 (usage: "},
        {"edrx grant 16 1", "ERROR edrx 16: outside 0..15 (usage: "},
        {"nitz 100", "ERROR zone 100: outside -96..96 (usage: "},
        {"key 36 press", "ERROR code 36: outside 0..35 (usage: "},
        {"key 3 hold", "ERROR action hold: not press, release or tap (usage: "},
        {"gpio 40", "ERROR line 40: outside 0..31 (usage: "},
        {"gpio 4 2", "ERROR level 2: not 0, 1 or release (usage: "},
        {"pmic eic 16 1", "ERROR input 16: outside 0..15 (usage: "},
        {"forward 1 10.0.0.300 80", "ERROR module-ipv4 10.0.0.300: not an IPv4 address (usage: "},
        {"wifi add 00:11:22:33:44:55 14 -50", "ERROR channel 14: outside 1..13 (usage: wifi "},
        {"wifi add 00:11:22:33:44 1 -50", "ERROR bssid 00:11:22:33:44: not aa:bb:cc:dd:ee:ff (usage: wifi "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string answer = control::execute(c.line);
        EXPECT_EQ(answer.rfind(c.named, 0), 0u) << answer;
    }
}

TEST(ControlSocket, LinesArriveInPiecesOfAnySize)
{
    const std::string input = "help\r\n" + std::string(control::kMaxLine + 1, 'x') + "\nsta" "tus\n\n";
    std::string whole, bytewise;
    control::LineReader a, b;
    control::receive(a, input.data(), input.size(), whole);
    for (char c : input)
        control::receive(b, &c, 1, bytewise);
    EXPECT_EQ(whole, bytewise);
    EXPECT_EQ(whole, control::execute("help") + "\nERROR line longer than 512 bytes\n" + control::execute("status") +
                         "\n" + control::execute("") + "\n");
}

/* Floods the server with "help" lines on `fd` without reading the answers,
 * until the server drops the connection. False when it never did. */
bool floodUntilDropped(int fd, int other)
{
    const std::string lines = [] {
        std::string s;
        for (int i = 0; i < 64; i++)
            s += "help\n";
        return s;
    }();
    for (int round = 0; round < 100000; round++) {
        pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, kGuardMs) != 1)
            return false; /* neither writable nor closed: the server is stuck */
        if (p.revents & (POLLHUP | POLLERR))
            return true;
        ssize_t n = send(fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return true;
        /* Meanwhile another client is answered. */
        if (other >= 0 && round % 16 == 0 && control::execute("help signal") != ask(other, "help signal"))
            return false;
    }
    return false;
}

TEST(ControlSocket, AClientThatNeverReadsIsDroppedAndTheOthersKeepTheirAnswers)
{
    std::string dir = runDir();
    std::string path = dir + "/control";
    ASSERT_TRUE(control::start(path));
    int flooder = connectTo(path);
    int reader = connectTo(path);
    ASSERT_GE(flooder, 0);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(ask(reader, "help signal"), control::execute("help signal"));
    EXPECT_TRUE(floodUntilDropped(flooder, reader));
    EXPECT_EQ(ask(reader, "status"), control::execute("status"));
    close(flooder);
    close(reader);
    control::stop();
    rmdir(dir.c_str());
}

TEST(ControlSocket, StopReturnsWhileAClientLeavesItsAnswersUnread)
{
    std::string dir = runDir();
    std::string path = dir + "/control";
    ASSERT_TRUE(control::start(path));
    int stuck = connectTo(path);
    ASSERT_GE(stuck, 0);
    /* More answers than the socket between them holds. */
    std::string lines;
    while (lines.size() / 5 * control::execute("help").size() < 1024 * 1024)
        lines += "help\n";
    EXPECT_EQ(send(stuck, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT), ssize_t(lines.size()));
    int other = connectTo(path);
    EXPECT_EQ(ask(other, "help signal"), control::execute("help signal"));
    close(other);
    auto stopped = std::async(std::launch::async, [] { control::stop(); });
    bool prompt = stopped.wait_for(std::chrono::milliseconds(kGuardMs)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "stop() waits for a client that does not read";
    close(stuck); /* lets a stuck server go, so the test ends either way */
    stopped.wait();
    rmdir(dir.c_str());
}

} // namespace
