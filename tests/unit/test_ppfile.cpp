// Files, keys and software handed to the PIN pad, over a real pseudo-terminal:
// against the pad emulator for the regular paths and against a scripted pad
// that lies about lengths, blocks and key replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "pinpad/comport.h"
#include "pinpad/crc.h"
#include "pinpad/ppadproto.h"
#include "pinpad/ppcmd.h"
#include "host/keyexchange.h"
#include "pinpad/ppfile.h"
#include "support/param.h"
#include "support/result_codes.h"
#include "support/utilfile.h"
#include "tests/unit/pad_session_util.h"

namespace {

using emu::Count;
using padtest::ConfigureLink;
using padtest::PadEmu;

std::string Bytes(size_t n, unsigned seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131u + seed * 17u + (i >> 8)) & 0xFF));
    return s;
}

uint32_t Crc(const std::string& s) {
    return CRC_CalcCRC32(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), 0);
}

class PadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, access(emu::PadEmuPath(), X_OK)) << "pad emulator not built at " << emu::PadEmuPath();
        m_dir.write("LOG/.keep", "");
        m_dir.write("DATA/.keep", "");
        PadProfile_Reset();
        ComPort_Init();
    }
    void Start(const std::string& scenario) {
        m_emu.reset();
        m_emu.reset(new PadEmu(m_dir, scenario));
        ASSERT_FALSE(m_emu->path().empty());
        ConfigureLink(m_emu->path());
        ASSERT_EQ(RES_OK, Connect(1));
    }
    // A pad file preset from a file of the test directory.
    std::string PadFile(const std::string& padName, const std::string& content) {
        m_dir.write("src/" + padName, content);
        return "file_from=" + padName + ":" + m_dir.file("src/" + padName) + "\n";
    }
    std::string Trace() { return m_emu->trace(); }
    TempDir m_dir;
    std::unique_ptr<PadEmu> m_emu;
};

TEST_F(PadFiles, WriteGoesInBlocksAndIsNotRepeatedOnceTheCrcMatches) {
    Start("block_size=800\n");
    const std::string table = Bytes(2000, 1);
    m_dir.write("DATA/RANGE.CFG", table);
    ASSERT_EQ(RES_OK, PPLayer_FileWrite("DATA/RANGE.CFG", "RANGES", nullptr, 0));
    std::string t = Trace();
    EXPECT_NE(std::string::npos, t.find("FileWriteBlock index=0 count=800"));
    EXPECT_NE(std::string::npos, t.find("FileWriteBlock index=1 count=800"));
    EXPECT_NE(std::string::npos, t.find("FileWriteBlock index=2 count=400"));
    EXPECT_EQ(3u, Count(t, "FileWriteBlock"));
    uint32_t crc = 0, len = 0;
    ASSERT_EQ(RES_OK, FileCheck("RANGES", &crc, &len, 0));
    EXPECT_EQ(Crc(table), crc);
    EXPECT_EQ(2000u, len);

    // The same table again: only the state request goes out.
    size_t before = Count(Trace(), "REQ ");
    ASSERT_EQ(RES_OK, PPLayer_FileWrite("DATA/RANGE.CFG", "RANGES", nullptr, 0));
    t = Trace();
    EXPECT_EQ(before + 1, Count(t, "REQ "));
    EXPECT_EQ(1u, Count(t, "FileStartWrite"));

    // A buffer under an explicit name, and a pad name taken from the path.
    const std::string cert = Bytes(801, 2);
    ASSERT_EQ(RES_OK, PPLayer_FileWrite(nullptr, "SSLC", reinterpret_cast<const uint8_t*>(cert.data()),
                                        static_cast<int32_t>(cert.size())));
    m_dir.write("DATA/EMVCFG", "x");
    ASSERT_EQ(RES_OK, PPLayer_FileWrite("DATA/EMVCFG", nullptr, nullptr, 0));
    uint8_t back[1000];
    uint32_t size = sizeof(back);
    ASSERT_EQ(RES_OK, PPLayer_FileRead(nullptr, "SSLC", back, &size));
    EXPECT_EQ(cert, std::string(reinterpret_cast<char*>(back), size));
    ASSERT_EQ(RES_OK, FileCheck("EMVCFG", &crc, &len, 1));
    EXPECT_EQ(1u, len);
}

TEST_F(PadFiles, BadNamesAndMissingSourcesAreRefusedBeforeAnythingIsSent) {
    Start("");
    m_dir.write("DATA/RANGE.CFG", "table");
    const uint8_t buf[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::function<int()> run;
        int result;
    } cases[] = {
        {"pad name of 8 characters", [] { return PPLayer_FileWrite("DATA/RANGE.CFG", "RANGES12", nullptr, 0); },
         RES_PP_PORT_OPEN},
        {"path whose base name has 9", [] { return PPLayer_FileWrite("DATA/RANGE.CFG", "DATA/RANGE.CFG", nullptr, 0); },
         RES_PP_PORT_OPEN},
        {"buffer without a pad name", [&] { return PPLayer_FileWrite("DATA/RANGE.CFG", nullptr, buf, 4); },
         RES_PP_PORT_OPEN},
        {"no such terminal file", [] { return PPLayer_FileWrite("DATA/NONE", nullptr, nullptr, 0); }, RES_FILE_OPEN},
        {"check of a long name", [] { uint32_t c = 5, l = 5; return FileCheck("ABCDEFGH", &c, &l, 0); },
         RES_PP_PORT_OPEN},
        {"read under a long name", [] { return PPLayer_FileRead("DATA/X", "ABCDEFGH", nullptr, nullptr); },
         RES_PP_PORT_OPEN},
        {"transport key of 8 bytes", [&] { uint32_t k; uint8_t key[8] = {}; return TKLoad(8, key, &k, 0); },
         RES_KWRM_TK_CHANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.run());
    }
    EXPECT_EQ(0u, Count(Trace(), "REQ ")) << Trace();
}

TEST_F(PadFiles, ReadNeedsTheEndMarkOnTheLastBlockAndKeepsWithinTheBuffer) {
    const std::string content = Bytes(1600, 3);
    Start("block_size=800\n" + PadFile("EMVCAPK", content));
    // Into a file: two blocks, the end mark on the second.
    m_dir.write("DATA/EMVCAPK", "old copy");
    ASSERT_EQ(RES_OK, PPLayer_FileRead("DATA/EMVCAPK", nullptr, nullptr, nullptr));
    EXPECT_EQ(content, m_dir.read("DATA/EMVCAPK"));
    EXPECT_FALSE(m_dir.exists("DATA/EMVCAPK.tmp"));
    EXPECT_EQ(2u, Count(Trace(), "FileReadBlock"));

    // Into a buffer: one byte short is refused, the exact size is filled.
    std::vector<uint8_t> buf(1601, 0xEE);
    uint32_t size = 1599;
    EXPECT_EQ(RES_PP_REPLY_TOO_LONG, PPLayer_FileRead(nullptr, "EMVCAPK", buf.data(), &size));
    EXPECT_EQ(0xEE, buf[0]);
    size = 1601;
    ASSERT_EQ(RES_OK, PPLayer_FileRead(nullptr, "EMVCAPK", buf.data(), &size));
    EXPECT_EQ(1600u, size);
    EXPECT_EQ(content, std::string(buf.begin(), buf.begin() + 1600));
    EXPECT_EQ(0xEE, buf[1600]);

    // A file the pad does not hold leaves the terminal's copy alone.
    m_dir.write("DATA/SSLA", "kept");
    EXPECT_EQ(RES_PP_PORT_OPEN, PPLayer_FileRead("DATA/SSLA", nullptr, nullptr, nullptr));
    EXPECT_EQ("kept", m_dir.read("DATA/SSLA"));
}

// The fetch fails at each durable step of its write in turn (the others going
// through, the pad answering throughout): the terminal's copy is the old one
// or the pad's whole file, never a part, and no temporary file is left.
int g_failAt = 0, g_steps = 0;
std::string g_failed;
int FailNth(const char* step, const char*) {
    if (++g_steps != g_failAt) return 0;
    g_failed = step;
    return 1;
}

TEST_F(PadFiles, ReadStoppedAtAnyStepLeavesTheOldCopyOrTheWholeFile) {
    const std::string content = Bytes(1600, 5);
    Start("block_size=800\n" + PadFile("EMVCFG", content));
    for (g_failAt = 1;; ++g_failAt) {
        SCOPED_TRACE(g_failAt);
        m_dir.write("DATA/EMVCFG", "old copy");
        g_steps = 0;
        g_failed.clear();
        UtilFile_SetFaultHook(FailNth);
        int rc = PPLayer_FileRead("DATA/EMVCFG", nullptr, nullptr, nullptr);
        UtilFile_SetFaultHook(nullptr);
        const std::string now = m_dir.read("DATA/EMVCFG");
        EXPECT_FALSE(m_dir.exists("DATA/EMVCFG.tmp"));
        if (g_steps < g_failAt) {
            EXPECT_EQ(RES_OK, rc);
            EXPECT_EQ(content, now);
            break;
        }
        SCOPED_TRACE(g_failed);
        EXPECT_NE(RES_OK, rc);
        // Only a directory that was not flushed leaves the new file in place.
        EXPECT_EQ(g_failed == "dirsync" ? content : "old copy", now);
        ASSERT_LT(g_failAt, 12);
    }
    EXPECT_GE(g_failAt, 6) << "open, two writes, fsync, rename, dirsync";
}

// ---- a pad that lies, scripted on a raw pseudo-terminal ----

std::vector<uint8_t> Tlv(uint16_t tag, const std::string& value) {
    std::vector<uint8_t> v{uint8_t(tag >> 8), uint8_t(tag)};
    size_t n = value.size();
    if (n < 128) {
        v.push_back(uint8_t(n));
    } else {
        v.push_back(0x82);
        v.push_back(uint8_t(n >> 8));
        v.push_back(uint8_t(n));
    }
    v.insert(v.end(), value.begin(), value.end());
    return v;
}
std::string Le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct SReply {
    uint16_t status;
    std::vector<uint8_t> data;
};
// Answers a request (class, code, data) with a status word and reply data.
typedef std::function<SReply(uint8_t, uint8_t, const std::vector<uint8_t>&)> PadScript;

class ScriptedPad {
public:
    explicit ScriptedPad(PadScript script) : m_script(std::move(script)) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedPad() {
        m_stop = true;
        m_thread.join();
    }
    const std::string& path() const { return m_pty.path(); }

private:
    std::vector<uint8_t> Read(size_t n) { return m_pty.Read(n, 50, &m_stop); }
    void Serve() {
        while (!m_stop) {
            std::vector<uint8_t> two = Read(2);
            if (two.size() < 2) return;
            if (two[1] == 0x03) {  // link test
                (void)m_pty.Write(two);
                continue;
            }
            std::vector<uint8_t> head = Read(2);
            if (head.size() < 2) return;
            uint16_t n = head[0] | (head[1] << 8);
            std::vector<uint8_t> rest = Read(n + 3u);
            if (rest.size() < n + 3u || n < 2) return;
            std::vector<uint8_t> data(rest.begin() + 2, rest.begin() + n);
            SReply r = m_script(rest[0], rest[1], data);
            std::vector<uint8_t> body{rest[0], rest[1]};
            body.insert(body.end(), r.data.begin(), r.data.end());
            uint16_t len = static_cast<uint16_t>(body.size());
            uint16_t crc = CRC_CalcCRC16(body.data(), len, 0);
            std::vector<uint8_t> f{0x02, 0x00, uint8_t(len), uint8_t(len >> 8), uint8_t(r.status),
                                   uint8_t(r.status >> 8)};
            f.insert(f.end(), body.begin(), body.end());
            f.push_back(0x03);
            f.push_back(uint8_t(crc));
            f.push_back(uint8_t(crc >> 8));
            (void)m_pty.Write(f);
        }
    }
    PadScript m_script;
    emu::RawPty m_pty;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// Pieces of a lying pad's file: what FileCheck, FileStart and each read block answer.
struct SLie {
    std::vector<uint8_t> check;
    std::vector<uint8_t> start;
    std::function<std::vector<uint8_t>(uint16_t index)> block;
};

SReply LyingFilePad(const SLie& lie, uint8_t cls, uint8_t code, const std::vector<uint8_t>& data) {
    if (cls != 18) return {0x0101, {}};
    if (code == 1) return {0, lie.check};
    if (code == 2 || code == 5) return {0, lie.start};
    if (code == 6) return {0, lie.block(data.size() >= 5 ? uint16_t(data[3] | (data[4] << 8)) : 0)};
    return {0, {}};
}

class LyingPad : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.write("LOG/.keep", "");
        m_dir.write("DATA/.keep", "");
        ComPort_Init();
    }
    void TearDown() override { ComPort_Close(); }
    void Open(const ScriptedPad& pad) {
        ConfigureLink(pad.path());
        ComPort_Close();
        ASSERT_EQ(0, ComPort_Open());
    }
    TempDir m_dir;
};

TEST_F(LyingPad, FileRepliesThatLieNeverWriteBeyondTheBuffer) {
    const std::string data = Bytes(1600, 4);
    const uint32_t crc = Crc(data);
    auto check = [](uint32_t len, uint32_t crc) {
        return Cat({Tlv(0x1F56, Le(len, 4)), Tlv(0x1F57, Le(crc, 4))});
    };
    auto block = [&](uint16_t i, size_t from, size_t n, bool end) {
        std::vector<uint8_t> v = Tlv(0x1F60, data.substr(from, n));
        if (end) v = Cat({v, Tlv(0x1F62, "")});
        return v;
    };
    const std::vector<uint8_t> start800 = Tlv(0x1F58, Le(800, 2));
    struct Case {
        const char* name;
        SLie lie;
        int result;
    } cases[] = {
        {"length says 100, block carries 800",
         {check(100, crc), start800, [&](uint16_t i) { return block(i, 0, 800, true); }}, RES_PP_PORT_OPEN},
        {"block larger than the block size",
         {check(1600, crc), Tlv(0x1F58, Le(400, 2)), [&](uint16_t i) { return block(i, i * 400u, 800, false); }},
         RES_PP_PORT_OPEN},
        {"short first block would leave a hole",
         {check(1600, crc), start800, [&](uint16_t i) { return block(i, i * 500u, i == 0 ? 500 : 800, false); }},
         RES_PP_PORT_OPEN},
        {"no end mark on the last block",
         {check(1600, crc), start800, [&](uint16_t i) { return block(i, i * 800u, 800, false); }}, RES_PP_PORT_OPEN},
        {"end mark on the first of two blocks",
         {check(1600, crc), start800, [&](uint16_t i) { return block(i, 0, 800, true); }}, RES_KWRM_FILE_CRC},
        {"block without data",
         {check(1600, crc), start800, [&](uint16_t) { return Tlv(0x1F62, ""); }}, RES_PP_PORT_OPEN},
        {"data of another CRC",
         {check(1600, crc ^ 1), start800, [&](uint16_t i) { return block(i, i * 800u, 800, i == 1); }},
         RES_KWRM_FILE_CRC},
        {"block size 0", {check(1600, crc), Tlv(0x1F58, Le(0, 2)), nullptr}, RES_PP_PORT_OPEN},
        {"block size 801", {check(1600, crc), Tlv(0x1F58, Le(801, 2)), nullptr}, RES_PP_PORT_OPEN},
        {"block size of 1 byte", {check(1600, crc), Tlv(0x1F58, "\x10"), nullptr}, RES_PP_PORT_OPEN},
        {"length of 2 bytes", {Cat({Tlv(0x1F56, Le(1600, 2)), Tlv(0x1F57, Le(crc, 4))}), start800, nullptr}, 1},
        {"no CRC", {Tlv(0x1F56, Le(1600, 4)), start800, nullptr}, 1},
        {"damaged list", {{0x1F, 0x56, 0x84, 1}, start800, nullptr}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPad pad([&](uint8_t cls, uint8_t code, const std::vector<uint8_t>& d) {
            return LyingFilePad(c.lie, cls, code, d);
        });
        Open(pad);
        std::vector<uint8_t> buf(1600 + 64, 0xEE);
        uint32_t size = 1600;
        EXPECT_EQ(c.result, PPLayer_FileRead(nullptr, "EMVCFG", buf.data(), &size));
        for (size_t i = 1600; i < buf.size(); ++i) ASSERT_EQ(0xEE, buf[i]) << "written past the buffer at " << i;

        // Into a file: the old copy survives every failure.
        m_dir.write("DATA/EMVCFG", "old");
        EXPECT_EQ(c.result, PPLayer_FileRead("DATA/EMVCFG", nullptr, nullptr, nullptr));
        EXPECT_EQ("old", m_dir.read("DATA/EMVCFG"));
        EXPECT_FALSE(m_dir.exists("DATA/EMVCFG.tmp"));
    }
}

TEST_F(LyingPad, WriteIsCheckedAfterTheLastBlockAndSilenceIsNotAMatch) {
    const std::string table = Bytes(900, 5);
    const uint32_t crc = Crc(table);
    m_dir.write("DATA/RANGE.CFG", table);
    struct Case {
        const char* name;
        std::vector<uint8_t> checkBefore, checkAfter;
        int result;
        int blocks;
    } cases[] = {
        {"pad keeps another CRC", {}, Cat({Tlv(0x1F56, Le(900, 4)), Tlv(0x1F57, Le(crc + 1, 4))}),
         RES_KWRM_FILE_CRC, 2},
        {"pad keeps another length", {}, Cat({Tlv(0x1F56, Le(899, 4)), Tlv(0x1F57, Le(crc, 4))}),
         RES_KWRM_FILE_CRC, 2},
        // A reply that names no CRC must not pass for the CRC that was sent.
        {"reply without CRC, then sound", Tlv(0x1F56, Le(900, 4)),
         Cat({Tlv(0x1F56, Le(900, 4)), Tlv(0x1F57, Le(crc, 4))}), RES_OK, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int checks = 0, blocks = 0;
        ScriptedPad pad([&](uint8_t cls, uint8_t code, const std::vector<uint8_t>&) -> SReply {
            if (code == 1) return {0, checks++ == 0 ? c.checkBefore : c.checkAfter};
            if (code == 2) return {0, Tlv(0x1F58, Le(800, 2))};
            if (code == 3) ++blocks;
            return {0, {}};
        });
        Open(pad);
        EXPECT_EQ(c.result, PPLayer_FileWrite("DATA/RANGE.CFG", "RANGES", nullptr, 0));
        EXPECT_EQ(c.blocks, blocks);
    }
}

TEST_F(LyingPad, KeyRepliesOfTheWrongLengthAreRefused) {
    struct Case {
        const char* name;
        SReply reply;
        int keyCheck, keyLoad, tkLoad;
    } cases[] = {
        {"KCV of 3 bytes", {0, {0xAB, 0xCD, 0xEF}}, RES_OK, RES_OK, RES_OK},
        {"reply of 2 bytes", {0, {0xAB, 0xCD}}, RES_PP_KEY_CHECK, RES_KEY_REFUSED, RES_KWRM_TK_CHANGE},
        {"reply of 4 bytes", {0, {1, 2, 3, 4}}, RES_PP_KEY_CHECK, RES_KEY_REFUSED, RES_KWRM_TK_CHANGE},
        {"pad's own error", {0x0103, {1, 2, 3}}, RES_PP_KEY_CHECK, RES_KEY_REFUSED, 0x0103},
    };
    const uint8_t key[24] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPad pad([&](uint8_t, uint8_t, const std::vector<uint8_t>&) { return c.reply; });
        Open(pad);
        uint32_t kcv = 77;
        EXPECT_EQ(c.keyCheck, KeyCheck(PP_KEY_TK, 1, &kcv, 0));
        EXPECT_EQ(c.keyCheck == RES_OK ? 0xABCDEFu : 0u, kcv);
        kcv = 77;
        EXPECT_EQ(c.keyLoad, KeyLoad(1, PP_KEY_WK, 1, key, &kcv));
        EXPECT_EQ(c.keyLoad == RES_OK ? 0xABCDEFu : 0u, kcv);
        EXPECT_EQ(c.tkLoad, TKLoad(24, key, &kcv, 1));
        // No key material stays behind in the request buffer.
        for (int i = 0; i < 25; ++i) ASSERT_EQ(0, g_ucInBuf[i]) << i;
    }
}

// ---- keys, connect-time checks and the application, against the emulator ----

TEST_F(PadFiles, KeysLoadAndCheckWithTheirKcv) {
    Start("key=MK:2:1A2B3C\n");
    uint32_t kcv = 0;
    EXPECT_EQ(RES_OK, KeyCheck(PP_KEY_MK, 2, &kcv, 0));
    EXPECT_EQ(0x1A2B3Cu, kcv);
    // A missing key is a sound exchange with KCV 0.
    EXPECT_EQ(RES_OK, KeyCheck(PP_KEY_TK, 1, &kcv, 0));
    EXPECT_EQ(0u, kcv);

    const uint8_t key[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t loaded = 0, checked = 0;
    ASSERT_EQ(RES_OK, KeyLoad(3, PP_KEY_WK, 2, key, &loaded));
    EXPECT_NE(0u, loaded);
    ASSERT_EQ(RES_OK, KeyCheck(PP_KEY_WK, 2, &checked, 1));
    EXPECT_EQ(loaded, checked);

    ASSERT_EQ(RES_OK, TKLoad(16, key, &loaded, 0));
    ASSERT_EQ(RES_OK, KeyCheck(PP_KEY_TK, PP_TK_INDEX, &checked, 0));
    EXPECT_EQ(loaded, checked);
    const uint8_t key24[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 1, 2, 3, 4,
                               5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16};
    ASSERT_EQ(RES_OK, TKLoadEncrypted(24, key24, &loaded));
    EXPECT_NE(std::string::npos, Trace().find("REQ 6,17 TKLoadEncrypted"));
}

// A card-range table of n entries (prefixes from first on) that passes the table's check.
std::string Table(int n, int first) {
    std::string table;
    for (int i = 0; i < n; ++i) {
        std::string entry(131, '\0');
        std::string prefix = std::to_string(first + i);
        memcpy(&entry[0], prefix.data(), prefix.size());
        memcpy(&entry[20], "SYSTEM", 6);
        table += entry;
    }
    return table;
}

TEST_F(PadFiles, CheckPABringsTheRangeTableInStepAndNeedsTheTransportKey) {
    const std::string oldTable = Table(2, 4), newTable = Table(9, 40), noise = Bytes(262, 7);
    struct Case {
        const char* name;
        std::string scenario;
        const std::string* table;    // DATA/RANGE.CFG, null = none
        const std::string* waiting;  // DATA/Btbl, null = none
        int result;
        size_t blocks;
        const std::string* onPad;    // null: no table on the pad
    } cases[] = {
        {"no table", "key=TK:1:0A0B0C\n", nullptr, nullptr, RES_PP_NO_TK_RANGES, 0, nullptr},
        {"table sent, key present", "key=TK:1:0A0B0C\n", &oldTable, nullptr, RES_OK, 1, &oldTable},
        {"waiting table replaces the old", "key=TK:1:0A0B0C\n", &oldTable, &newTable, RES_OK, 2, &newTable},
        {"pad already in step", "key=TK:1:0A0B0C\n" + PadFile("RANGES", oldTable), &oldTable, nullptr, RES_OK, 0,
         &oldTable},
        {"no transport key", "", &oldTable, nullptr, RES_PP_NO_TK_RANGES, 1, &oldTable},
        {"transport key of KCV 0", "key=TK:1:000000\n", &oldTable, nullptr, RES_PP_NO_TK_RANGES, 1, &oldTable},
        {"a table that does not read is not sent", "key=TK:1:0A0B0C\n", &noise, nullptr, RES_NO_RANGES, 0, nullptr},
        {"a waiting table that does not read stays aside", "key=TK:1:0A0B0C\n", &oldTable, &noise, RES_OK, 1,
         &oldTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("DATA/RANGE.CFG");
        unlink("DATA/Btbl");
        if (c.table) m_dir.write("DATA/RANGE.CFG", *c.table);
        if (c.waiting) m_dir.write("DATA/Btbl", *c.waiting);
        Start(c.scenario);
        uint32_t rangeCrc = 1, tkKcv = 1;
        EXPECT_EQ(c.result, PPlayer_CheckPA(&rangeCrc, &tkKcv));
        EXPECT_EQ(c.blocks, Count(Trace(), "FileWriteBlock"));
        EXPECT_EQ(c.result == RES_OK ? 0x0A0B0Cu : 0u, tkKcv);
        uint32_t crc = 0, len = 0;
        ASSERT_EQ(RES_OK, FileCheck("RANGES", &crc, &len, 1));
        EXPECT_EQ(c.onPad ? Crc(*c.onPad) : 0u, crc);
        if (c.result == RES_OK) { EXPECT_EQ(crc, rangeCrc); }
        if (c.waiting) {
            const bool taken = c.waiting == &newTable;
            EXPECT_EQ(!taken, m_dir.exists("DATA/Btbl"));
            EXPECT_EQ(taken ? newTable : oldTable, m_dir.read("DATA/RANGE.CFG"));
        }
    }
}

TEST_F(PadFiles, AppUpdateSendsTheImageWithItsCrc) {
    Start("");
    m_dir.write("TEMP/PADAPP", Bytes(2000, 8));
    ASSERT_EQ(RES_OK, PPLayer_AppUpdate("TEMP/PADAPP"));
    std::string t = Trace();
    EXPECT_NE(std::string::npos, t.find("UpdateAppStart length=2000"));
    EXPECT_EQ(3u, Count(t, "UpdateAppWriteBlock"));
    EXPECT_NE(std::string::npos, t.find("count=400"));
    EXPECT_NE(std::string::npos, t.find("ok=1")) << t;
    EXPECT_EQ(RES_FILE_OPEN, PPLayer_AppUpdate("TEMP/NONE"));
}

// ---- TLS files: the pad holds the master copies ----

int g_parsed[3];
int CountCA(const char*) { return ++g_parsed[0], 0; }
int CountCert(const char*) { return ++g_parsed[1], 0; }
int CountKey(const char* path) {
    ++g_parsed[2];
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_parse_keyfile(&pk, path, "");
    mbedtls_pk_free(&pk);
    return rc;
}

TEST_F(PadFiles, TlsFilesAreFetchedWhenMissingOrDifferentAndThenParsed) {
    const std::string pki = m_dir.file("pki");
    ASSERT_TRUE(emu::MakeTestPki(pki)) << "test PKI not made";
    const std::string ca = emu::ReadFile(pki + "/sha256/SSLA"), cert = emu::ReadFile(pki + "/sha256/SSLC"),
                      key = emu::ReadFile(pki + "/sha256/SSLK");
    Start(PadFile("SSLA", ca) + PadFile("SSLC", cert) + PadFile("SSLK", key));
    ASSERT_EQ(0, RsaCheckAll());
    EXPECT_EQ(Crc(ca), PadProfile_Get()->ulSSLACrc);
    EXPECT_EQ(Crc(cert), PadProfile_Get()->ulSSLCCrc);
    EXPECT_EQ(Crc(key), PadProfile_Get()->ulSSLKCrc);

    // Missing locally: fetched and parsed into the caller's holders.
    const S_PP_SSL_PARSERS parsers = {CountCA, CountCert, CountKey};
    memset(g_parsed, 0, sizeof(g_parsed));
    ASSERT_EQ(RES_OK, PPlayer_UpdateAndParseSSLFile("SSLA", PadProfile_Get()->ulSSLACrc, &parsers));
    ASSERT_EQ(RES_OK, PPlayer_UpdateAndParseSSLFile("SSLK", PadProfile_Get()->ulSSLKCrc, &parsers));
    EXPECT_EQ(ca, m_dir.read("DATA/SSLA"));
    EXPECT_EQ(key, m_dir.read("DATA/SSLK"));
    EXPECT_EQ(1, g_parsed[0]);
    EXPECT_EQ(1, g_parsed[2]);
    size_t reads = Count(Trace(), "FileStartRead");
    EXPECT_EQ(2u, reads);

    // In step: not fetched again. Different: replaced from the pad.
    ASSERT_EQ(RES_OK, PPlayer_UpdateAndParseSSLFile("SSLA", PadProfile_Get()->ulSSLACrc, nullptr));
    EXPECT_EQ(reads, Count(Trace(), "FileStartRead"));
    m_dir.write("DATA/SSLC", "stale");
    ASSERT_EQ(RES_OK, PPlayer_UpdateAndParseSSLFile("SSLC", PadProfile_Get()->ulSSLCCrc, nullptr));
    EXPECT_EQ(cert, m_dir.read("DATA/SSLC"));

    struct Case {
        const char* name;
        const char* file;
        uint32_t crc;
        int result;
    } cases[] = {
        {"unknown name", "SSLX", 1, RES_TLS_PAD_FILE},
        {"a key that is no key", "SSLK", 0, MBEDTLS_ERR_PK_KEY_INVALID_FORMAT},
        {"not on the pad", "SSLK", 1, RES_TLS_CERT_FILES},
    };
    m_dir.write("DATA/SSLK", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.result == RES_TLS_CERT_FILES) Start("");  // a pad without the file
        uint32_t local = 0;
        CRC_GetFileCRC("DATA/SSLK", &local);
        int rc = PPlayer_UpdateAndParseSSLFile(c.file, c.crc == 0 ? local : c.crc, nullptr);
        if (c.result < 0)
            EXPECT_GT(0, rc);
        else
            EXPECT_EQ(c.result, rc);
    }
    EXPECT_FALSE(m_dir.exists("DATA/SSLX"));
    EXPECT_NE(0, RsaCheckAll());
    EXPECT_EQ(0u, PadProfile_Get()->ulSSLACrc);
}

TEST(PadKeyNames, NamesAndTypes) {
    struct Case {
        uint8_t type;
        const char* pp;
        const char* rtps;
    } cases[] = {{0, "ROOT", "MTMK"}, {1, "MK", "MTMP"}, {2, "WK", "MTPK"}, {3, "MAC", "KTPK"},
                 {4, "TK", "Unknown"}, {7, "RDTDES", "Unknown"}, {8, "Unknown", "Unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(c.pp, GetPPKeyName(c.type));
        EXPECT_STREQ(c.rtps, GetRTPSKeyName(c.type));
    }
    EXPECT_EQ(RTPS_KEY_MTPK, GetRTPSKeyType("MTPK032ABCD"));
    EXPECT_EQ(RTPS_KEY_KTPK, GetRTPSKeyType("KTPK"));
    EXPECT_EQ(RTPS_KEY_UNKNOWN, GetRTPSKeyType("MTP"));
    EXPECT_EQ(RTPS_KEY_UNKNOWN, GetRTPSKeyType(nullptr));
}

}  // namespace
