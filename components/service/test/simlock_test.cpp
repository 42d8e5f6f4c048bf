/* SIM-lock data against openssl: the operator key, signature, digest, cipher
 * and user-data code of every fixture come from the openssl program, and
 * the firmware must agree with them and refuse every alteration. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cfw_rpc_api.h"
#include "hal_efuse.h"
#include "sim_efuse.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "srv_simlock.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* ---- openssl, the oracle ---- */

class Openssl {
public:
    /* One shell for the whole suite, started before any firmware run: a
     * process is forked only while the test program has a single thread.
     * (A program run by a user-mode emulator that forks while the chip's
     * model threads live may leave the child stuck before it runs the
     * command, and the test waits for it for ever.) */
    Openssl()
    {
        // The fallback for a TMPDIR in which no directory can be made. mkdtemp writes the chosen
        // name over the X's, so both templates must be writable arrays; the vector gets its
        // terminating zero by hand because it is filled from a string's characters.
        char tmpl[] = "/tmp/simlock_test.XXXXXX";
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base != nullptr ? base : "/tmp") + "/simlock_test.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        dir_ = mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string(mkdtemp(tmpl));
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        // The child makes the pipes its standard input and output, then closes all four original
        // descriptors. If it kept a copy of in[1], the shell could not see the end of its own
        // input when the parent closes its end.
        shell_ = fork();
        if (shell_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execl("/bin/sh", "sh", static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit leaves without flushing the stdio buffers
            // inherited from the parent or running its exit handlers in the child.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toShell_ = fdopen(in[1], "w");
        fromShell_ = fdopen(out[0], "r");
    }
    ~Openssl()
    {
        // The order matters: fclose flushes the last command and ends the shell's input, and only
        // then can waitpid return. Waiting first would hang, because the command would still sit
        // in the stdio buffer.
        if (toShell_ != nullptr) {
            fprintf(toShell_, "rm -rf '%s'; exit\n", dir_.c_str());
            fclose(toShell_);
        }
        if (fromShell_ != nullptr)
            fclose(fromShell_);
        if (shell_ > 0)
            waitpid(shell_, nullptr, 0);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    /* The command's standard output, through the shell: its output goes to
     * a file, then the shell prints the file's size and contents. */
    std::string run(const std::string &cmd) const
    {
        if (toShell_ == nullptr || fromShell_ == nullptr)
            return "";
        const std::string file = path("out");
        // The reply is a decimal size, a newline and then exactly that many bytes: a command
        // printing "abc" is answered with "3", a newline and "abc". The size lets binary output
        // through and marks where the reply ends, so the next call starts reading at its own
        // reply. The unquoted echo drops the blanks some versions of wc print before the number.
        // The redirection binds to the end of cmd, so callers pass one command at a time.
        fprintf(toShell_, "%s > '%s' 2>/dev/null; echo $( (wc -c < '%s') 2>/dev/null || echo 0); "
                          "cat '%s' 2>/dev/null\n",
                cmd.c_str(), file.c_str(), file.c_str(), file.c_str());
        // Without the flush the command could stay in this process's buffer while the read below
        // waits for an answer.
        fflush(toShell_);
        unsigned long size = 0;
        // fscanf stops in front of the newline, so fgetc has to consume it; otherwise it would
        // count as the first byte of the output.
        if (fscanf(fromShell_, "%lu", &size) != 1 || fgetc(fromShell_) != '\n')
            return "";
        std::string out(size, '\0');
        if (size != 0 && fread(out.data(), 1, size, fromShell_) != size)
            return "";
        return out;
    }

    // Replaces the file's former contents. The stream closes as it goes out of scope, so the data
    // is complete on disk before the caller starts the openssl command that reads it.
    void put(const std::string &name, const Bytes &data) const
    {
        std::ofstream f(path(name), std::ios::binary);
        f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    }

    // A file that cannot be opened gives an empty vector, not an error.
    Bytes get(const std::string &name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }

    static std::string hex(const Bytes &b)
    {
        std::string s;
        char two[3];
        for (uint8_t v : b) {
            snprintf(two, sizeof two, "%02x", v);
            s += two;
        }
        return s;
    }

    /* A new RSA-2048 key: the file's key text (N in 512, E in 8 hex digits). */
    std::string newKey(const std::string &name) const
    {
        // The private key stays in the work directory under this name, and sign() later takes the
        // same name to select it.
        run("openssl genrsa -out '" + path(name) + "' 2048");
        std::string modulus = run("openssl rsa -in '" + path(name) + "' -noout -modulus");
        const size_t eq = modulus.find('=');
        if (eq == std::string::npos)
            return "";
        // openssl prints "Modulus=" and the hex digits. 2048 bits are 256 bytes, so 512 digits are
        // taken and the line end is dropped. The appended digits are the exponent 65537, the
        // default of genrsa, which makes 520 characters in all; SetUp checks that length.
        modulus = modulus.substr(eq + 1, 512);
        return modulus + "00010001";
    }

    // Hashes and signs in one step, with RSA's default PKCS#1 v1.5 padding. "blob" is also the
    // input file of sha256 and hmac, so each of them writes it anew before running its command.
    Bytes sign(const std::string &key, const Bytes &data) const
    {
        put("blob", data);
        run("openssl dgst -sha256 -sign '" + path(key) + "' -out '" + path("sig") + "' '" + path("blob") + "'");
        return get("sig");
    }

    Bytes sha256(const Bytes &data) const
    {
        put("blob", data);
        run("openssl dgst -sha256 -binary -out '" + path("dgst") + "' '" + path("blob") + "'");
        return get("dgst");
    }

    // The key travels as hex digits because raw key bytes could hold zeros or quotes, which a
    // shell command line cannot carry.
    Bytes hmac(const Bytes &key, const Bytes &data) const
    {
        put("blob", data);
        run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -binary -out '" + path("mac") + "' '" +
            path("blob") + "'");
        return get("mac");
    }

    // With -nopad the output is as long as the input, so the input must be a multiple of 16 bytes.
    // The key is 32 bytes and the IV 16. The result goes to the file "cipher" in both directions.
    Bytes aesCbc(const Bytes &key, const Bytes &iv, const Bytes &data, bool encrypt) const
    {
        put("plain", data);
        run(std::string("openssl enc -aes-256-cbc ") + (encrypt ? "-e" : "-d") + " -nopad -K " + hex(key) +
            " -iv " + hex(iv) + " -in '" + path("plain") + "' -out '" + path("cipher") + "'");
        return get("cipher");
    }

private:
    std::string dir_;
    pid_t shell_ = -1;
    FILE *toShell_ = nullptr;
    FILE *fromShell_ = nullptr;
};

/* ---- a provisioned module ---- */

constexpr uint32_t kUidHigh = 0x1A2B3C4D, kUidLow = 0x5E6F7081;
const Bytes kImei = {0x3A, 0x49, 0x10, 0x45, 0x02, 0x23, 0x37, 0x15};

// Holds both the parts and the sealed result. seal() builds file from the other members, so a
// later change to lockData, dummy or keys has no effect until the next seal(). user is different:
// nvRead serves it live, so changing it after sealing makes it disagree with the code stored in
// file.
struct Module {
    std::string keyText;
    Bytes lockData, dummy, keys, user, file;
    Bytes chipKey;
    bool provisioned = true;
};

// Most significant byte first: 0x1A2B3C4D becomes 1A 2B 3C 4D. put16 below uses the opposite
// order, so the two are not interchangeable.
Bytes be(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

void put16(Bytes &b, size_t at, uint16_t v)
{
    // Low byte first: 460 is 0x01CC and is stored as CC 01.
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

/* Lock data with 5 network locks (the second empty), 4 service-provider
 * locks and one user lock. */
Bytes lockData()
{
    // The zero fill gives the lists that are not written below a count of zero; the verified case
    // relies on this when it expects no network subset locks.
    Bytes d(SIMLOCK_DATA_LISTS_END + 16, 0);
    const uint32_t status = SIMLOCK_STATUS_NETWORK | SIMLOCK_STATUS_SP | SIMLOCK_STATUS_USER, trials = 5;
    memcpy(&d[SIMLOCK_DATA_STATUS_AT], &status, 4);
    memcpy(&d[SIMLOCK_DATA_TRIALS_AT], &trials, 4);
    // Each entry takes six bytes after a two-byte head, so entry 2 starts 14 bytes into the list.
    // The values are chosen to exercise both the skipping of empty entries and the limit of three:
    // 1, 460 and 310 remain, and 262 is cut off.
    const uint16_t nets[5][3] = {{1, 1, 2}, {0, 0, 0}, {460, 0, 2}, {310, 260, 3}, {262, 1, 2}};
    d[SIMLOCK_DATA_NETWORK_AT] = 5;
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 3; j++)
            put16(d, SIMLOCK_DATA_NETWORK_AT + 2 + 6 * i + 2 * j, nets[i][j]);
    d[SIMLOCK_DATA_SP_AT] = 4;
    // Entries are eight bytes long and byte 6 tells them apart, with values 10 to 13. After the
    // cut to three entries the last one must therefore be 12.
    for (int i = 0; i < 4; i++) {
        put16(d, SIMLOCK_DATA_SP_AT + 2 + 8 * i, 1);
        d[SIMLOCK_DATA_SP_AT + 2 + 8 * i + 6] = uint8_t(10 + i);
    }
    d[SIMLOCK_DATA_USER_AT] = 1;
    d[SIMLOCK_DATA_USER_AT + 1] = 8;
    for (int i = 0; i < 8; i++)
        d[SIMLOCK_DATA_USER_AT + 2 + i] = uint8_t(0x10 + i);
    return d;
}

// The order is part of the format: lock data, dummy, IMEI, keys. The firmware's digest over the
// same parts is compared with this one, so a changed order breaks both that comparison and the
// signature. The user data is left out because it has its own code.
Bytes protectedBytes(const Module &m)
{
    Bytes b = m.lockData;
    b.insert(b.end(), m.dummy.begin(), m.dummy.end());
    b.insert(b.end(), kImei.begin(), kImei.end());
    b.insert(b.end(), m.keys.begin(), m.keys.end());
    return b;
}

// The high word comes first, both words big-endian, giving eight bytes that are padded with 24
// zeros to 32 and then hashed. The firmware has to build its input in exactly this way to arrive
// at the same key.
Bytes chipKeyOf(const Openssl &o, uint32_t high, uint32_t low)
{
    Bytes id = be(high);
    const Bytes l = be(low);
    id.insert(id.end(), l.begin(), l.end());
    id.resize(32, 0);
    return o.sha256(id);
}

// The first 16 bytes of the key's digest. As the IV follows from the key, it needs no place in the
// file, and equal inputs give equal ciphertext, which the byte-by-byte comparisons need.
Bytes ivOf(const Openssl &o, const Bytes &key)
{
    Bytes iv = o.sha256(key);
    iv.resize(16);
    return iv;
}

/* Signs and seals the module's data for the chip whose key is given. */
void seal(const Openssl &o, Module &m, const std::string &signingKey, const Bytes &chipKey)
{
    // Starts from zeros and overwrites m.file completely, so any alteration of the file must come
    // after this call. The signing key and the chip key are parameters, separate from m.keyText
    // and m.chipKey, so that tests can combine ones that do not belong together.
    m.file.assign(SIMLOCK_FILE_SIZE, 0);
    memcpy(&m.file[SIMLOCK_PUBKEY_OFFSET], m.keyText.data(), SIMLOCK_PUBKEY_SIZE);
    const Bytes sig = o.sign(signingKey, protectedBytes(m));
    const Bytes enc = o.aesCbc(chipKey, ivOf(o, chipKey), sig, true);
    // The check keeps the copy inside its field when openssl delivered another length; the
    // signature area then stays zero.
    if (enc.size() == SIMLOCK_SIGNATURE_SIZE)
        memcpy(&m.file[SIMLOCK_SIGNATURE_OFFSET], enc.data(), enc.size());
    memcpy(&m.file[SIMLOCK_KEYS_OFFSET], m.keys.data(), m.keys.size());
    memcpy(&m.file[SIMLOCK_DUMMY_OFFSET], m.dummy.data(), m.dummy.size());
    // Only the leading protected bytes enter the code. That is why changing user byte 10 must be
    // noticed while changing byte 60 must not.
    const Bytes code = o.hmac(chipKey, Bytes(m.user.begin(), m.user.begin() + SIMLOCK_USER_DATA_PROTECTED));
    memcpy(&m.file[SIMLOCK_USERCODE_OFFSET], code.data(), code.size());
    const uint32_t len = uint32_t(m.lockData.size());
    memcpy(&m.file[SIMLOCK_DATASIZE_OFFSET], &len, 4);
    memcpy(&m.file[SIMLOCK_DATA_OFFSET], m.lockData.data(), m.lockData.size());
}

// Global because nvRead is handed over as a plain function pointer, which has no room for a
// context argument.
Module gModule;

int nvRead(uint32_t nvid, void *buf, uint32_t size)
{
    // The mixed operands make the conditional yield a temporary copy, which the reference keeps
    // alive until the function returns. An unknown id gives an empty vector and so -1.
    const Bytes &item = nvid == SIMLOCK_NV_IMEI1 ? kImei : nvid == SIMLOCK_NV_USER_DATA ? gModule.user : Bytes{};
    if (item.empty())
        return -1;
    const uint32_t n = std::min<uint32_t>(size, uint32_t(item.size()));
    memcpy(buf, item.data(), n);
    return int(n);
}

class Simlock : public ::testing::Test {
protected:
    // Runs once, before the first firmware run, so the shell is forked while the process still has
    // one thread. Both keys are made here because generating RSA keys is too slow to repeat for
    // each test.
    static void SetUpTestSuite()
    {
        oracle_ = new Openssl();
        keyText_ = oracle_->newKey("operator.pem");
        otherKeyText_ = oracle_->newKey("other.pem");
    }
    static void TearDownTestSuite()
    {
        delete oracle_;
        oracle_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(keyText_.size(), 520u) << "openssl made no key";
        sim::efuse::setPath(oracle_->path("efuse.bin"));
        // A fuse array keeps what was burned into it, so every set-up starts from a deleted file.
        // The case without provisioning follows one that burned a digest and depends on this.
        unlink(oracle_->path("efuse.bin").c_str());
        // Each word is burned into two neighbouring positions: block 12 uses 24 and 25, block 13
        // uses 26 and 27. provision() follows the same pattern.
        sim::efuse::burn(2 * 12, kUidHigh);
        sim::efuse::burn(2 * 12 + 1, kUidHigh);
        sim::efuse::burn(2 * 13, kUidLow);
        sim::efuse::burn(2 * 13 + 1, kUidLow);
        sim::memfiles::files().clear();
        gModule = Module{};
        gModule.keyText = keyText_;
        gModule.lockData = lockData();
        gModule.dummy.assign(SIMLOCK_DUMMY_SIZE, 0x5A);
        gModule.keys.assign(SIMLOCK_KEYS_SIZE, 0xC3);
        gModule.user.assign(SIMLOCK_USER_DATA_SIZE, 0);
        // Neighbouring bytes differ, so a code computed from a wrong offset or length does not
        // match by chance.
        for (size_t i = 0; i < gModule.user.size(); i++)
            gModule.user[i] = uint8_t(i * 7);
        gModule.chipKey = chipKeyOf(*oracle_, kUidHigh, kUidLow);
    }

    /* The operator key's digest in the efuse array. */
    void provision(const std::string &text)
    {
        // The digest covers the hex characters of the key text, exponent included, not the binary
        // modulus.
        const Bytes digest = oracle_->sha256(Bytes(text.begin(), text.end()));
        for (unsigned i = 0; i < 8; i++) {
            // The first digest byte goes to the top of the word: bytes 0 to 3 form word 0, and
            // eight words hold all 32 bytes.
            const uint32_t w = uint32_t(digest[4 * i]) << 24 | uint32_t(digest[4 * i + 1]) << 16 |
                               uint32_t(digest[4 * i + 2]) << 8 | digest[4 * i + 3];
            sim::efuse::burn(2 * (SIMLOCK_EFUSE_KEY_BLOCK + i), w);
            sim::efuse::burn(2 * (SIMLOCK_EFUSE_KEY_BLOCK + i) + 1, w);
        }
    }

    void store(const Bytes &file) { sim::memfiles::files()["simlock_data.bin"] = file; }

    template <typename Body>
    void run(Body body)
    {
        // The NV reader and the hook must be in place before the body asks for a state or an
        // answer. Bodies store their results in variables of the test, which are checked after the
        // firmware has ended.
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(sim::memfiles::mount("/nvm"));
            srvSimlockSetNvReader(nvRead);
            srvSimlockInstallModemHook(); // the modem's answer, as start-up names it
            body();
            srvSimlockSetNvReader(nullptr);
        });
        ASSERT_TRUE(r.finished);
    }

    static Openssl *oracle_;
    static std::string keyText_, otherKeyText_;
};
Openssl *Simlock::oracle_ = nullptr;
std::string Simlock::keyText_, Simlock::otherKeyText_;

TEST_F(Simlock, PrimitivesAgreeWithOpenssl)
{
    seal(*oracle_, gModule, "operator.pem", gModule.chipKey);
    store(gModule.file);
    const Bytes digest = oracle_->sha256(protectedBytes(gModule));
    const Bytes plain(64, 0x42);
    const Bytes cipher = oracle_->aesCbc(gModule.chipKey, ivOf(*oracle_, gModule.chipKey), plain, true);
    const Bytes code = oracle_->hmac(gModule.chipKey, Bytes(gModule.user.begin(), gModule.user.begin() + 44));
    Bytes fwDigest(32), fwKey(32), fwCipher(64), fwPlain(64), fwCode(32);
    // Each flag starts at the opposite of its expected value, and the result code at 99, so a call
    // that did nothing cannot pass.
    bool encrypted = false, decrypted = false, odd = true, uid = false, coded = false;
    uint32_t shaResult = 99;
    run([&] {
        shaResult = simlockSHA(6, 32, fwDigest.data());
        // Must come first: the cipher calls and the user data code below use the key it writes to
        // fwKey. The cipher calls are given no IV, so matching openssl's bytes also shows that the
        // firmware derives it as ivOf does.
        uid = simlockGetUid(fwKey.data());
        encrypted = simlockAesEncrypt(plain.data(), 64, fwCipher.data(), fwKey.data(), 32);
        decrypted = simlockAesDecrypt(cipher.data(), 64, fwPlain.data(), fwKey.data(), 32);
        uint8_t out[32];
        odd = simlockAesEncrypt(plain.data(), 20, out, fwKey.data(), 32);
        coded = simlockUserDataCode(gModule.user.data(), fwKey.data(), fwCode.data());
    });
    EXPECT_EQ(shaResult, 0u);
    EXPECT_EQ(fwDigest, digest);
    ASSERT_TRUE(uid);
    EXPECT_EQ(fwKey, gModule.chipKey);
    EXPECT_TRUE(encrypted);
    EXPECT_EQ(fwCipher, cipher);
    EXPECT_TRUE(decrypted);
    EXPECT_EQ(fwPlain, plain);
    EXPECT_FALSE(odd) << "20 bytes are no whole number of AES blocks";
    EXPECT_TRUE(coded);
    EXPECT_EQ(fwCode, code);
}

/* What the module answers the modem for each state of its data. */
struct Case {
    const char *name;
    bool provision;
    std::function<void(Module &)> alter; /* after sealing */
    bool reseal;                         /* alter before sealing instead */
    srvSimlockState_t state;
};

TEST_F(Simlock, OnlyDataSignedByTheProvisionedKeyForThisChipUnlocksItsLists)
{
    const std::vector<Case> cases = {
        {"verified", true, nullptr, false, SIMLOCK_STATE_VERIFIED},
        {"never provisioned: no lock whatever the file says", false, nullptr, false, SIMLOCK_STATE_NONE},
        {"one byte of lock data changed", true, [](Module &m) { m.file[SIMLOCK_DATA_OFFSET + 30] ^= 1; }, false,
         SIMLOCK_STATE_FAILED},
        {"keys area changed", true, [](Module &m) { m.file[SIMLOCK_KEYS_OFFSET + 3] ^= 0x80; }, false,
         SIMLOCK_STATE_FAILED},
        {"user data changed in NV", true, [](Module &m) { m.user[10] ^= 1; }, false, SIMLOCK_STATE_FAILED},
        {"user data beyond the protected bytes changed", true, [](Module &m) { m.user[60] ^= 1; }, false,
         SIMLOCK_STATE_VERIFIED},
        {"data size 0", true, [](Module &m) { memset(&m.file[SIMLOCK_DATASIZE_OFFSET], 0, 4); }, false,
         SIMLOCK_STATE_FAILED},
        {"data size above 0x8000", true,
         [](Module &m) {
             // One more than the largest accepted length, 0x8000.
             const uint32_t len = 0x8001;
             memcpy(&m.file[SIMLOCK_DATASIZE_OFFSET], &len, 4);
         },
         false, SIMLOCK_STATE_FAILED},
        {"file deleted: stays locked", true, [](Module &m) { m.file.clear(); }, false, SIMLOCK_STATE_FAILED},
        {"file zeroed: stays locked", true, [](Module &m) { m.file.assign(SIMLOCK_FILE_SIZE, 0); }, false,
         SIMLOCK_STATE_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework calls SetUp once for the whole test, so each case calls it again for blank
        // fuses, no stored file and a fresh module.
        SetUp();
        if (c.provision)
            provision(keyText_);
        seal(*oracle_, gModule, "operator.pem", gModule.chipKey);
        if (c.alter)
            c.alter(gModule);
        // An emptied file is not stored at all, so the firmware finds no file rather than one of
        // length zero.
        if (!gModule.file.empty())
            store(gModule.file);
        srvSimlockState_t state = SIMLOCK_STATE_NONE;
        CFW_SRV_SIMLOCKDATA_T answer;
        // A non-zero pattern, so that the zeros expected below must have been written by the call.
        memset(&answer, 0xEE, sizeof answer);
        run([&] {
            state = srvSimlockGetState();
            CFW_GetSimLockStatusFromAP(&answer);
        });
        EXPECT_EQ(state, c.state);
        if (c.state == SIMLOCK_STATE_FAILED) {
            EXPECT_EQ(answer.SIM_lock_status, SIMLOCK_STATUS_ALL);
            EXPECT_EQ(answer.network_locks.numLocks, 0);
        } else if (c.state == SIMLOCK_STATE_NONE) {
            EXPECT_EQ(answer.SIM_lock_status, 0u);
        } else {
            EXPECT_EQ(answer.SIM_lock_status, SIMLOCK_STATUS_NETWORK | SIMLOCK_STATUS_SP | SIMLOCK_STATUS_USER);
            EXPECT_EQ(answer.max_num_trials, 5u);
            /* At most 3 entries per list; the empty network entry is skipped. */
            ASSERT_EQ(answer.network_locks.numLocks, 3);
            EXPECT_EQ(answer.network_locks.locks[0].mcc, 1);
            EXPECT_EQ(answer.network_locks.locks[1].mcc, 460);
            EXPECT_EQ(answer.network_locks.locks[2].mcc, 310);
            EXPECT_EQ(answer.network_locks.locks[2].mnc_digit_num, 3);
            EXPECT_EQ(answer.SP_locks.numLocks, 3);
            EXPECT_EQ(answer.SP_locks.locks[2].sp, 12);
            EXPECT_EQ(answer.network_subset_locks.numLocks, 0);
            ASSERT_EQ(answer.user_locks.numLocks, 1);
            EXPECT_EQ(answer.user_locks.locks[0].imsi_len, 8);
            EXPECT_EQ(answer.user_locks.locks[0].imsi_val[7], 0x17);
        }
    }
}

TEST_F(Simlock, ForgedDataThatCarriesItsOwnKeyIsRefused)
{
    /* An attacker replaces the key beside the data with one of their own and
     * signs their own lists for this very chip: everything in the file is
     * consistent, only the provisioned digest tells the key apart. */
    provision(keyText_);
    gModule.keyText = otherKeyText_;
    // Changed before sealing, so that the signature covers the new status and only the key itself
    // can give the data away.
    gModule.lockData[SIMLOCK_DATA_STATUS_AT] = 0; /* "no lock" */
    seal(*oracle_, gModule, "other.pem", gModule.chipKey);
    store(gModule.file);
    srvSimlockState_t state = SIMLOCK_STATE_NONE;
    run([&] { state = srvSimlockGetState(); });
    EXPECT_EQ(state, SIMLOCK_STATE_FAILED);
}

TEST_F(Simlock, DataCopiedFromAnotherChipIsRefused)
{
    provision(keyText_);
    // One flipped bit in the unique id gives an entirely different SHA-256 key, while the fuses
    // still hold the id from SetUp. The signature then decrypts to other bytes and the user data
    // code does not match either.
    seal(*oracle_, gModule, "operator.pem", chipKeyOf(*oracle_, kUidHigh ^ 1, kUidLow));
    store(gModule.file);
    srvSimlockState_t state = SIMLOCK_STATE_NONE;
    bool lists = true;
    run([&] {
        state = srvSimlockGetState();
        srvSimlockData_t data;
        lists = srvSimlockGetLocksData(&data);
    });
    EXPECT_EQ(state, SIMLOCK_STATE_FAILED);
    EXPECT_FALSE(lists);
}

TEST_F(Simlock, StorageAndFactoryOperations)
{
    seal(*oracle_, gModule, "operator.pem", gModule.chipKey);
    bool created = false, again = false, outside = true, wideOk = false, signedOk = true, digestOk = true;
    uint32_t sizeCode = 0;
    run([&] {
        // No file is stored beforehand, so the first call has to create it and the second has to
        // accept the one it finds.
        created = srvSimlockInit();
        again = srvSimlockInit();
        uint8_t buf[8];
        // The two reads differ only in their third argument: with the area's size, 8 bytes at 30
        // are refused, and with 1 the same read goes through.
        outside = simlockStorageRead(buf, SIMLOCK_DUMMY_OFFSET, SIMLOCK_DUMMY_SIZE, 30, 8);
        wideOk = simlockStorageRead(buf, SIMLOCK_DUMMY_OFFSET, 1, 30, 8);
        uint32_t len;
        sizeCode = simlockReadDataSize(&len);
        uint8_t sig[256] = {};
        signedOk = srvSimlockSignData(sig, sizeof sig);
        uint8_t hash[32];
        digestOk = srvSimlockDdataSha(hash);
    });
    EXPECT_TRUE(created);
    EXPECT_TRUE(again);
    // Indexing a missing name would create an empty entry, so the comparison with the full-size
    // zero file also fails if nothing was created.
    const auto &file = sim::memfiles::files()["simlock_data.bin"];
    EXPECT_EQ(file, Bytes(SIMLOCK_FILE_SIZE, 0)) << "a new file is all zeros, and signing stored nothing";
    EXPECT_FALSE(outside);
    EXPECT_TRUE(wideOk);
    EXPECT_EQ(sizeCode, uint32_t(SIMLOCK_READ_DATASIZE_ERROR));
    EXPECT_FALSE(signedOk);
    EXPECT_FALSE(digestOk);
}

/* ---- key material left behind ---- */

constexpr size_t kProbeDepth = 24 * 1024;

/* The lowest address of the running thread's stack. */
uintptr_t stackLow()
{
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return UINTPTR_MAX;
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(low);
}

/* Clears the stack below the caller, so that only what runs next leaves
 * bytes there. */
__attribute__((noinline)) void clearStackBelow()
{
    // volatile keeps the stores although nobody reads the array, and noinline puts it below the
    // caller's frame. It spans the same depth as the scan.
    volatile uint8_t area[kProbeDepth];
    for (size_t i = 0; i < sizeof area; i++)
        area[i] = 0;
}

/* True when the `n` bytes at `wanted` lie in the stack below the caller: in
 * the frames of the functions that returned. The frame is small and the
 * scan calls nothing, so that it overwrites none of what it looks for. */
__attribute__((noinline, no_sanitize_address)) bool stackBelowHolds(const uint8_t *wanted, size_t n, uintptr_t low)
{
    const uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Stops at the end of the stack when fewer than 24 KiB lie below, so that the scan does not
    // run into memory outside it.
    const uintptr_t bottom = top - kProbeDepth > low ? top - kProbeDepth : low;
    // Moves one byte at a time because a leftover copy may start at any alignment.
    for (uintptr_t p = bottom; p + n <= top; p++) {
        const volatile uint8_t *at = reinterpret_cast<const volatile uint8_t *>(p);
        size_t same = 0;
        while (same < n && at[same] == wanted[same])
            same++;
        if (same == n)
            return true;
    }
    return false;
}

/* Runs `body` in frames well below the caller, so that the probe's own
 * frame cannot overwrite what they leave behind. */
template <typename Body> __attribute__((noinline)) void belowAPad(Body body)
{
    volatile uint8_t pad[256];
    pad[0] = 1;
    body();
    // Using the pad after the call keeps it in place while body runs and prevents a tail call that
    // would give up this frame first.
    pad[1] = pad[0];
}

/* Leaves `bytes` in its frame, as a function that does not clear its
 * buffer would. */
__attribute__((noinline)) void leaveInFrame(const uint8_t *bytes, size_t n)
{
    // The copy starts at offset 32 of 128, so n may be at most 96; the test passes 32.
    volatile uint8_t frame[128];
    for (size_t i = 0; i < n; i++)
        frame[32 + i] = bytes[i];
    frame[0] = frame[32];
}

/* The chip key is built on the stack for every verification: neither it
 * nor the unique id it comes from may stay there for a later reader of
 * memory once the calls have returned. */
TEST_F(Simlock, NoKeyMaterialOutlivesAVerification)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps frames elsewhere";
#endif
    provision(keyText_);
    seal(*oracle_, gModule, "operator.pem", gModule.chipKey);
    store(gModule.file);
    // The vectors keep their bytes on the heap, so the scan cannot find the test's own reference
    // copy on the stack. Being static, they can be used by lambdas that capture nothing.
    static Bytes key, paddedId;
    key = gModule.chipKey;
    paddedId = be(kUidHigh);
    const Bytes low = be(kUidLow);
    paddedId.insert(paddedId.end(), low.begin(), low.end());
    paddedId.resize(32, 0);
    ASSERT_EQ(key.size(), 32u);
    static srvSimlockState_t state;
    static bool probeWorks, keyLeft, idLeft, idLeftByKey;
    run([] {
        // Taken inside the run because the firmware body's thread has its own stack, and the limit
        // must belong to the thread being scanned.
        const uintptr_t bottom = stackLow();
        /* The probe itself: bytes left in a returned frame are found. */
        clearStackBelow();
        belowAPad([] { leaveInFrame(key.data(), key.size()); });
        probeWorks = stackBelowHolds(key.data(), key.size(), bottom);

        // Wipes the copy the probe check has just left; otherwise it would be reported as a key
        // left by the verification.
        clearStackBelow();
        belowAPad([] { state = srvSimlockGetState(); });
        keyLeft = stackBelowHolds(key.data(), key.size(), bottom);
        idLeft = stackBelowHolds(paddedId.data(), paddedId.size(), bottom);

        clearStackBelow();
        // derived holds the finished key and is itself left uncleared in this frame, so only the
        // padded id is looked for afterwards.
        belowAPad([] {
            uint8_t derived[32];
            simlockGetUid(derived);
        });
        idLeftByKey = stackBelowHolds(paddedId.data(), paddedId.size(), bottom);
    });
    // Checked first because the negative results below mean nothing if the probe cannot find bytes
    // known to be there.
    ASSERT_TRUE(probeWorks);
    // Shows that the verification ran through to success, so the key really was built and used
    // before the scan.
    EXPECT_EQ(state, SIMLOCK_STATE_VERIFIED);
    EXPECT_FALSE(keyLeft) << "the chip key stayed on the stack after the verification";
    EXPECT_FALSE(idLeft) << "the unique id stayed on the stack after the verification";
    EXPECT_FALSE(idLeftByKey) << "the unique id stayed on the stack after the key was built";
}

} // namespace
