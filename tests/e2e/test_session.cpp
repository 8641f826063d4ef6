// The management session through the real processes: a CloseDay (or a
// failed initialisation) in Ravo is followed by a session with tmanager_emu,
// which serves files, a library and a pad application, takes the logs and
// injects faults; pinpad_emu shows what reached the pad.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "kernel/ranges.h"
#include "tests/common/emulators.h"
#include "tests/common/tempdir.h"
#include "tests/e2e/terminal.h"

namespace e2e {
namespace {

using emu::ReadFile;

const std::string kLibName = std::string("libRAVOux.so.") + RAVO_VERSION_TEXT;
const std::string kNextLibName = std::string("libRAVOux.so.") + RAVO_NEXT_VERSION_TEXT;
const long kFastClock = 10;  // the fast-clock shim's speed-up where a test uses it

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A card-range table of n entries (the fixture's own has two).
std::string Ranges(int n) {
    std::string table;
    for (int i = 0; i < n; ++i) {
        SRangeEntry e;
        memset(&e, 0, sizeof(e));
        snprintf(e.szPrefix, sizeof(e.szPrefix), "%d", 4 + i);
        snprintf(e.szPaySysName, sizeof(e.szPaySysName), "SYSTEM%d", i);
        e.ucChipFlag = e.ucReturnFlag = e.ucBalanceFlag = 1;
        table.append(reinterpret_cast<const char*>(&e), sizeof(e));
    }
    return table;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131u + seed * 7u + (i >> 7)) & 0xFF);
    return s;
}

// The terminal manager of a test: the files it serves, the logs it got.
class Manager {
public:
    Manager() : m_dir(false) {
        if (symlink(TestPki().c_str(), m_dir.file("pki").c_str()) != 0) ADD_FAILURE() << "no PKI";
        mkdir(m_dir.file("srv").c_str(), 0777);
        mkdir(m_dir.file("up").c_str(), 0777);
    }
    void Serve(const std::string& name, const std::string& bytes) { WriteFile(m_dir.file("srv/" + name), bytes); }
    // (Re)starts the emulator on scenario and points the terminal at it;
    // with signKey it signs the software it offers.
    void Start(Terminal& t, const std::string& scenario, const std::string& signKey = "") {
        m_emu.reset();
        m_emu.reset(new emu::TManagerEmuProcess(m_dir, scenario, m_dir.file("srv"), m_dir.file("up"), 0, "", signKey));
        ASSERT_NE(0, m_emu->port()) << "tmanager_emu did not start";
        t.config["KWRMPORT"] = std::to_string(m_emu->port());
    }
    // A new scenario for the running emulator's next session.
    void Rewrite(const std::string& scenario) { WriteFile(m_emu->scenarioPath(), scenario + "\n"); }
    std::string Trace() const { return m_emu ? m_emu->trace() : ""; }
    std::string Uploaded(const std::string& name) const { return ReadFile(m_dir.file("up/" + name)); }
    std::string UploadDir() const { return m_dir.file("up"); }

private:
    TempDir m_dir;
    std::unique_ptr<emu::TManagerEmuProcess> m_emu;
};

RunResult CloseDay(Terminal& t, const std::string& pad = "", const KillAt& kill = KillAt()) {
    return t.Run(Request("CloseDay"), pad, "approve 500", kill);
}

std::string LinkTarget(const Terminal& t) {
    char buf[512];
    ssize_t n = readlink((t.Path() + "/libRAVOux.so").c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string PayFile(const Terminal& t, const std::string& name) { return ReadFile(t.Path() + "/" + name); }

// Lines of the session's part of the log.
std::string SessionLog(const RunResult& r) {
    size_t at = r.log.find("KWRM STARTED");
    return at == std::string::npos ? "" : r.log.substr(at);
}

TEST(Session, CloseDayAppliesANewerConfigurationAndRangeTable) {
    Terminal t;
    Manager m;
    const std::string table = Ranges(3);
    m.Serve("RANGE.CFG", table);
    m.Start(t, "");
    // The served configuration is the terminal's own with one more key (the
    // host's port, which each run sets, is one the check finds in place).
    std::string config;
    for (const auto& kv : t.config) config += kv.first + "=" + kv.second + "\n";
    config += "SECPORT=7443\nCLIENTTIMEOUT=45\n";
    m.Serve("CONFIG.INI", config);

    RunResult r = CloseDay(t);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(0, r.ResultCode()) << r.response;
    EXPECT_TRUE(Has(r.log, "KWRM STARTED v." RAVO_VERSION_TEXT)) << r.log;
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_EQ(config, PayFile(t, "DATA/CONFIG.INI"));
    EXPECT_EQ(table, PayFile(t, "DATA/RANGE.CFG"));
    EXPECT_FALSE(t.Exists("TEMP/CONFIG.INI"));
    EXPECT_FALSE(t.Exists("TEMP/RANGE.CFG"));
    // The pad got the new table (3 entries in one block) after the old one at initialisation.
    EXPECT_EQ(2, Count(r.pad, "FileStartWrite name=RANGES"));
    EXPECT_TRUE(Has(r.pad, "FileWriteBlock index=0 count=" + std::to_string(table.size()))) << r.pad;
    // Configuration and ranges need no pad restart.
    EXPECT_FALSE(Has(r.pad, "DevRestart"));
    std::string trace = m.Trace();
    EXPECT_TRUE(Has(trace, "status=00000000 close")) << trace;
    EXPECT_TRUE(Has(trace, "text=LINUX|NO_FILE;0;00000000|" + kLibName + ";" RAVO_VERSION_TEXT ";")) << trace;
}

TEST(Session, NothingNewerChangesNothingAndClosesCleanly) {
    Terminal t;
    Manager m;
    m.Start(t, "");
    RunResult first = CloseDay(t);
    ASSERT_TRUE(Has(first.log, "KWRM FINISHED [0]")) << SessionLog(first);
    const std::string ranges = PayFile(t, "DATA/RANGE.CFG");

    RunResult r = CloseDay(t);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_EQ(ranges, PayFile(t, "DATA/RANGE.CFG"));
    EXPECT_FALSE(Has(SessionLog(r), "KWRM_MGR. Update "));
    EXPECT_FALSE(Has(r.pad, "DevRestart"));
    EXPECT_FALSE(Has(r.pad, "TKLoad"));
    EXPECT_EQ(kLibName, LinkTarget(t).substr(LinkTarget(t).rfind('/') + 1));
    EXPECT_EQ(2, Count(m.Trace(), "status=00000000 close"));
    EXPECT_FALSE(t.Exists("UPDSOFT.BIN"));
}

TEST(Session, LibraryIsInstalledBehindTheLinkAndLoadedByTheNextCall) {
    Terminal t;
    t.UseLibraryCopy();
    Manager m;
    const std::string next = ReadFile(RAVO_NEXT_LIB);
    m.Serve("libRAVOux.so", next);
    m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);

    RunResult r = CloseDay(t);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_EQ(kNextLibName, LinkTarget(t));
    EXPECT_EQ(next, PayFile(t, kNextLibName));
    EXPECT_EQ(ReadFile(RAVO_LIB), PayFile(t, kLibName)) << "the old library is kept";
    EXPECT_FALSE(t.Exists("TEMP/libRAVOux.so"));
    struct stat st;
    ASSERT_EQ(0, stat((t.Path() + "/" + kNextLibName).c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0022u) << "library writable by group or others";

    RunResult again = CloseDay(t);
    EXPECT_EQ(0, again.exitCode);
    EXPECT_TRUE(Has(again.log, "RAVO STARTED v." RAVO_NEXT_VERSION_TEXT)) << again.log;
    std::string trace = m.Trace();
    EXPECT_TRUE(Has(trace, kNextLibName + ";" RAVO_NEXT_VERSION_TEXT ";")) << trace;
    EXPECT_EQ(1, Count(trace, "TX 33 n=4 crc=")) << "downloaded once";
    EXPECT_EQ(kNextLibName, LinkTarget(t));
}

TEST(Session, ABrokenLibraryDownloadLeavesTheOldOneInUse) {
    struct Case {
        const char* name;
        const char* fault;
        const char* code;
    };
    const Case cases[] = {
        {"cut short", "end 30 at=3", "[1611]"},
        {"bad CRC", "wrongcrc 30 times=*", "[1619]"},
        {"connection dropped", "drop 30 at=5", "[1610]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        t.UseLibraryCopy();
        Manager m;
        m.Serve("libRAVOux.so", ReadFile(RAVO_NEXT_LIB));
        m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT + "\n" + c.fault);
        RunResult r = CloseDay(t);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(0, r.ResultCode()) << "the operation's answer";
        EXPECT_TRUE(Has(r.log, std::string("KWRM FINISHED ") + c.code)) << SessionLog(r);
        EXPECT_EQ(kLibName, LinkTarget(t));
        EXPECT_FALSE(t.Exists(kNextLibName));
        EXPECT_FALSE(t.Exists("TEMP/libRAVOux.so"));
        RunResult next = t.Run(Request("DayReport"), "", "");
        EXPECT_EQ(0, next.exitCode);
        EXPECT_TRUE(Has(next.log, "RAVO STARTED v." RAVO_VERSION_TEXT));
    }
}

// A library and a pad application in one session: both are installed (the
// library switch does not touch the pad).
TEST(Session, LibraryAndPadApplicationArrivingTogetherAreBothInstalled) {
    Terminal t;
    t.UseLibraryCopy();
    Manager m;
    m.Serve("libRAVOux.so", ReadFile(RAVO_NEXT_LIB));
    m.Serve("E520A9L.TLV", Bytes(5000, 9));
    m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT + "\noffer E520A9L.TLV 1.2.9");
    RunResult r = CloseDay(t);
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_TRUE(Has(r.pad, "UpdateAppStart length=5000"));
    EXPECT_TRUE(Has(r.pad, "ok=1"));
    EXPECT_EQ(kNextLibName, LinkTarget(t));
    EXPECT_EQ(std::string("\0\0\2\0", 4), PayFile(t, "UPDSOFT.BIN"));
}

// New TLS files go to the pad first (the master copy) and then into DATA, as
// one set: a file the pad refuses five times stays in TEMP with the others of
// the set, puts back on the pad what was written before it, keeps the pad
// from a restart, and the next sale still works on the set in force.
TEST(Session, TlsFilesReachThePadAsASetOrBlockItsRestart) {
    struct Case {
        const char* name;
        const char* pad;
        bool applied;
        const char* refused;  // the file the pad refuses, "" none
        bool restored;        // SSLC put back on the pad
    };
    // Initialisation writes RANGES first: the session's writes are the second on.
    const Case cases[] = {
        {"pad takes them", "", true, "", false},
        {"pad refuses SSLC five times",
         "fault=status:4660@cmd:18.2#2\nfault=status:4660@cmd:18.2#3\nfault=status:4660@cmd:18.2#4\n"
         "fault=status:4660@cmd:18.2#5\nfault=status:4660@cmd:18.2#6",
         false, "SSLC", false},
        {"pad refuses SSLK five times after taking SSLC",
         "fault=status:4660@cmd:18.2#3\nfault=status:4660@cmd:18.2#4\nfault=status:4660@cmd:18.2#5\n"
         "fault=status:4660@cmd:18.2#6\nfault=status:4660@cmd:18.2#7",
         false, "SSLK", true},
    };
    const std::string cert = ReadFile(TestPki() + "/sha1/SSLC"), key = ReadFile(TestPki() + "/sha1/SSLK");
    ASSERT_FALSE(cert.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        Manager m;
        m.Serve("SSLC", cert);
        m.Serve("SSLK", key);
        m.Start(t, "");
        RunResult r = CloseDay(t, c.pad);
        EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
        EXPECT_EQ(c.applied, PayFile(t, "DATA/SSLC") == cert);
        EXPECT_EQ(c.applied, PayFile(t, "DATA/SSLK") == key);
        EXPECT_EQ(!c.applied, t.Exists("TEMP/SSLC") && t.Exists("TEMP/SSLK"));
        for (const char* file : {"SSLC", "SSLK"}) {
            bool refused = strcmp(file, c.refused) == 0;
            bool tried = c.applied || refused || strcmp(c.refused, "SSLK") == 0;
            EXPECT_EQ(refused ? 5 : tried ? 1 : 0, Count(r.log, std::string("KWRM_MGR. Update ") + file + " on PinPad"))
                << file;
        }
        EXPECT_EQ(c.restored, Has(r.log, "INFO. KWRM_MGR. Restore SSLC on PinPad: 0")) << SessionLog(r);
        EXPECT_EQ(c.applied, Has(r.pad, "DevRestart"));
        // The pad holds a whole set, old or new: the next sale reaches the host.
        RunResult sale = t.Run(Request("Sale", 1500), "", "approve");
        EXPECT_EQ(0, sale.ResultCode()) << sale.response;
    }
}

// A kill of Ravo at every change the session makes in the apply phase and the
// library switch: the next call works on a complete library, and the next
// session finishes the job.
class KilledAtEveryApplyStep : public Sharded<3> {};

TEST_P(KilledAtEveryApplyStep, TheNextSessionFinishesTheJob) {
    const std::string next = ReadFile(RAVO_NEXT_LIB), table = Ranges(3);
    auto prepare = [&](Terminal& t, Manager& m) {
        t.UseLibraryCopy();
        t.preload = {FASTCLOCK_LIB};
        // The clock runs fast for the session's limits; its pauses are shorter still.
        t.env = {"E2E_CLOCK_SCALE=" + std::to_string(kFastClock), "E2E_SLEEP_SCALE=500"};
        m.Serve("libRAVOux.so", next);
        m.Serve("RANGE.CFG", table);
        m.Serve("EMVCFG", "NEWEMVCONFIG");
        m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);
    };

    std::vector<std::string> events;
    {
        Terminal t;
        Manager m;
        prepare(t, m);
        KillAt list;
        list.fileEvent = -1;
        RunResult r = CloseDay(t, "", list);
        ASSERT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
        events = r.fileEvents;
    }
    // The session's own changes start with the first move out of TEMP.
    size_t first = 0;
    while (first < events.size() && !Has(events[first], "rename DATA/RANGE.CFG")) ++first;
    ASSERT_LT(first, events.size()) << "no apply step seen";
    int libSteps = 0;
    for (size_t i = first; i < events.size(); ++i) libSteps += Has(events[i], "libRAVOux.so") ? 1 : 0;
    EXPECT_GE(libSteps, 3) << "library rename, new link, link rename";

    for (size_t i = first; i < events.size(); ++i) {
        if (!Mine(i - first)) continue;
        SCOPED_TRACE(events[i]);
        Terminal t;
        Manager m;
        prepare(t, m);
        KillAt kill;
        kill.fileEvent = static_cast<int>(i + 1);
        RunResult killed = CloseDay(t, "", kill);
        ASSERT_TRUE(killed.killed);

        std::string target = LinkTarget(t);
        std::string bytes = PayFile(t, "libRAVOux.so");
        EXPECT_TRUE((target == kLibName && bytes == ReadFile(RAVO_LIB)) || (target == kNextLibName && bytes == next))
            << "link to " << target << " of " << bytes.size() << " bytes";
        RunResult after = t.Run(Request("DayReport"), "", "");
        EXPECT_EQ(0, after.exitCode);
        EXPECT_EQ(0, after.ResultCode()) << after.response;

        RunResult finish = CloseDay(t);
        EXPECT_TRUE(Has(finish.log, "KWRM FINISHED [0]")) << SessionLog(finish);
        EXPECT_EQ(kNextLibName, LinkTarget(t));
        EXPECT_EQ(table, PayFile(t, "DATA/RANGE.CFG"));
        EXPECT_EQ("NEWEMVCONFIG", PayFile(t, "DATA/EMVCFG"));
        EXPECT_FALSE(t.Exists("libRAVOux.so.tmp"));
    }
}

INSTANTIATE_TEST_SUITE_P(Session, KilledAtEveryApplyStep, ::testing::Range(0, KilledAtEveryApplyStep::kShards));

TEST(Session, PadApplicationDownloadStoppedByFileLoadTimeoutResumesNextSession) {
    Terminal t;
    t.config["FILELOADTIMEOUT"] = "15";
    t.preload = {FASTCLOCK_LIB};
    Manager m;
    const std::string app = Bytes(120000, 3);  // 231 blocks
    m.Serve("E520A9L.TLV", app);
    // 20 ms a block on a clock ten times fast: 15 s pass after some 75 blocks
    // (some 15 on a plain build, where the clock runs five times faster still).
    t.env = {"E2E_CLOCK_SCALE=" + std::to_string(kFastClock * kQuickLimits)};
    m.Start(t, "offer E520A9L.TLV 1.2.9\ndelay 30 ms=20 times=*");

    RunResult first = CloseDay(t);
    t.env = {"E2E_CLOCK_SCALE=" + std::to_string(kFastClock)};
    EXPECT_TRUE(Has(first.log, "KWRM FINISHED [0]")) << SessionLog(first);
    EXPECT_TRUE(Has(first.log, "[3|TEMP/E520A9L.TLV]: 0 [UF:0, UA:1]")) << SessionLog(first);
    std::string partial = PayFile(t, "TEMP/E520A9L.TLV");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), app.size());
    EXPECT_EQ(app.substr(0, partial.size()), partial);
    EXPECT_EQ(std::string("\0\0\1\0", 4), PayFile(t, "UPDSOFT.BIN"));
    EXPECT_FALSE(Has(first.pad, "UpdateAppStart"));

    m.Start(t, "offer E520A9L.TLV 1.2.9");
    RunResult second = CloseDay(t);
    EXPECT_TRUE(Has(second.log, "KWRM FINISHED [0]")) << SessionLog(second);
    EXPECT_TRUE(Has(m.Trace(), "RX 1C")) << m.Trace();
    EXPECT_FALSE(Has(m.Trace(), "TX 30 n=520 at=0\n")) << "resumed, not started again";
    EXPECT_TRUE(Has(second.pad, "UpdateAppStart length=" + std::to_string(app.size()))) << second.pad;
    EXPECT_TRUE(Has(second.pad, "ok=1"));
    EXPECT_EQ(std::string("\0\0\2\0", 4), PayFile(t, "UPDSOFT.BIN"));

    // The pad now runs 1.2.9: nothing newer, and the leftovers go.
    RunResult third = CloseDay(t, "app_version=0x01020900");
    EXPECT_TRUE(Has(third.log, "KWRM FINISHED [0]")) << SessionLog(third);
    EXPECT_FALSE(t.Exists("UPDSOFT.BIN"));
    EXPECT_FALSE(t.Exists("TEMP/E520A9L.TLV"));
}

TEST(Session, OldLogsAreZippedUploadedNewestFirstAndRemovedTodaysKept) {
    Terminal t;
    Manager m;
    m.Start(t, "");
    std::vector<std::string> days;
    for (int d = 1; d <= 11; ++d) days.push_back("202001" + std::string(d < 10 ? "0" : "") + std::to_string(d));
    t.beforeLaunch = [&](const std::string& pay) {
        mkdir((pay + "/LOG").c_str(), 0777);
        for (const auto& day : days) WriteFile(pay + "/LOG/" + day + ".LOG", "log of " + day + "\n");
        WriteFile(pay + "/LOG/20191231.zip", "PK old archive");
        WriteFile(pay + "/LOG/2020011;.LOG", "not a log name");
        WriteFile(pay + "/LOG/20200112.LOG.bak", "not a log name");
    };
    RunResult r = CloseDay(t);
    EXPECT_TRUE(Has(r.log, "KWRM_MGR_SendLogFiles. Count: 10")) << SessionLog(r);

    std::string trace = m.Trace();
    size_t last = 0;
    for (int i = 10; i >= 1; --i) {  // the ten newest, newest first
        SCOPED_TRACE(days[i]);
        size_t at = trace.find("name=" + days[i] + ".zip");
        ASSERT_NE(std::string::npos, at) << trace;
        EXPECT_GT(at, last);
        last = at;
        EXPECT_EQ("PK", m.Uploaded(days[i] + ".zip").substr(0, 2));
        EXPECT_FALSE(t.Exists("LOG/" + days[i] + ".LOG"));
        EXPECT_FALSE(t.Exists("LOG/" + days[i] + ".zip"));
    }
    EXPECT_TRUE(t.Exists("LOG/" + days[0] + ".LOG")) << "the eleventh waits for the next session";
    EXPECT_TRUE(t.Exists("LOG/20191231.zip"));
    EXPECT_TRUE(t.Exists("LOG/2020011;.LOG"));
    EXPECT_TRUE(t.Exists("LOG/20200112.LOG.bak"));
    EXPECT_FALSE(r.log.empty()) << "today's log is kept";
    EXPECT_EQ(10, Count(trace, "RX 1B"));
}

TEST(Session, AFailedUploadStillAppliesTheDownloadsAndBlocksThePadRestart) {
    Terminal t;
    Manager m;
    m.Serve("EMVCFG", "NEWEMVCONFIG");
    // The manager refuses the end of the first upload.
    m.Start(t, "refuse 33 at=1");
    t.beforeLaunch = [](const std::string& pay) {
        mkdir((pay + "/LOG").c_str(), 0777);
        WriteFile(pay + "/LOG/20200101.LOG", "old day\n");
    };
    RunResult r = CloseDay(t);
    std::string trace = m.Trace();
    EXPECT_TRUE(Has(trace, "status=0000064A close")) << trace;  // 1610
    EXPECT_EQ("NEWEMVCONFIG", PayFile(t, "DATA/EMVCFG"));
    EXPECT_TRUE(Has(r.log, "CheckEMV: 0")) << SessionLog(r);
    EXPECT_FALSE(Has(r.pad, "DevRestart")) << "a new EMV configuration restarts the pad only without problems";
    EXPECT_TRUE(t.Exists("LOG/20200101.zip")) << "the log stays for the next session";

    // The same without the fault restarts the pad.
    m.Serve("EMVCFG", "NEWEREMVCONFIG");
    m.Start(t, "");
    RunResult clean = CloseDay(t);
    EXPECT_TRUE(Has(clean.log, "KWRM FINISHED [0]")) << SessionLog(clean);
    EXPECT_TRUE(Has(clean.pad, "DevRestart"));
    EXPECT_FALSE(t.Exists("LOG/20200101.zip"));
}

TEST(Session, ManagerFaultsLeaveTheAnswerAndDataAlone) {
    struct Case {
        const char* name;
        const char* scenario;
        const char* code;
    };
    const Case cases[] = {
        {"download with a bad CRC", "wrongcrc 30 times=*", "[1619]"},
        {"three repeats in a row", "repeat 12 times=3", "[1622]"},
        {"connection dropped mid-download", "drop 30 at=2", "[1610]"},
        {"answer frame CRC spoilt", "badcrc 13", "[1605]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        Manager m;
        const std::map<std::string, std::string> served = {
            {"CONFIG.INI", "TERMINALID=OTHER001\n" + std::string(3000, ';') + "\n"},
            {"RANGE.CFG", Ranges(5)},
            {"EMVCFG", "NEWEMVCONFIG"},
        };
        for (const auto& file : served) m.Serve(file.first, file.second);
        m.Start(t, c.scenario);
        RunResult r = CloseDay(t);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(0, r.ResultCode()) << "the operation's answer";
        EXPECT_TRUE(Has(r.log, std::string("KWRM FINISHED ") + c.code)) << SessionLog(r);
        EXPECT_TRUE(Has(PayFile(t, "DATA/CONFIG.INI"), "TERMINALID=TERM0001"));
        EXPECT_EQ(2u * sizeof(SRangeEntry), PayFile(t, "DATA/RANGE.CFG").size());
        EXPECT_NE("NEWEMVCONFIG", PayFile(t, "DATA/EMVCFG"));
        EXPECT_FALSE(Has(m.Trace(), " close")) << "no close frame after a failed step";
        // What arrived whole before the failure waits in TEMP; nothing partial anywhere.
        for (const auto& file : served) {
            std::string temp = "TEMP/" + file.first;
            EXPECT_TRUE(!t.Exists(temp) || PayFile(t, temp) == file.second) << temp;
        }
        EXPECT_FALSE(t.Exists("DATA/CONFIG.INI.tmp"));
        RunResult next = t.Run(Request("DayReport"), "", "");
        EXPECT_EQ(0, next.ResultCode());
    }
}

// An initialisation that fails because the pad's application is too old
// answers with 1306 and then runs the session that can cure it. The tables
// under their older names, which that initialisation did not reach, are put
// in force by the session even though nothing newer arrives.
TEST(Session, TooOldPadApplicationStillGetsItsSession) {
    Terminal t;
    Manager m;
    m.Serve("E520A9L.TLV", Bytes(3000, 5));
    m.Start(t, "offer E520A9L.TLV 1.2.9");
    const std::string table = Ranges(4);
    t.beforeLaunch = [&](const std::string& pay) {
        WriteFile(pay + "/DATA/Btbl", table);
        WriteFile(pay + "/DATA/Capk", "OLDER CAPK NAME");
    };
    RunResult r = t.Run(Request("DayReport"), "app_version=0x01020600", "");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(1306, r.ResultCode()) << r.response;
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_TRUE(Has(m.Trace(), "|E520A9L.TLV;1.2.6")) << m.Trace();
    EXPECT_TRUE(Has(r.pad, "UpdateAppStart length=3000"));
    EXPECT_TRUE(Has(r.pad, "ok=1"));

    EXPECT_FALSE(t.Exists("DATA/Btbl"));
    EXPECT_EQ(table, PayFile(t, "DATA/RANGE.CFG"));
    EXPECT_TRUE(Has(r.pad, "FileWriteBlock index=0 count=" + std::to_string(table.size()))) << r.pad;
    EXPECT_FALSE(t.Exists("DATA/Capk"));
    EXPECT_EQ("OLDER CAPK NAME", PayFile(t, "DATA/EMVCAPK"));
}

// The session keeps to its time budget: a download still running when it is
// spent stops, nothing is applied, the answer stands, and the next session
// does the job.
TEST(Session, SpentTimeBudgetStopsTheSessionAndTheNextOneFinishes) {
    Terminal t;
    t.UseLibraryCopy();
    t.preload = {FASTCLOCK_LIB};
    // The 200-second budget passes in 8 s, and in a fifth of that on a plain build.
    t.env = {"E2E_CLOCK_SCALE=" + std::to_string(25 * kQuickLimits)};
    Manager m;
    const std::string next = ReadFile(RAVO_NEXT_LIB);
    m.Serve("libRAVOux.so", next);
    // Every block slow enough that even a small library (a build without
    // debug information is a few hundred blocks) outlasts the budget.
    m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT + "\ndelay 30 ms=50 times=*");
    RunResult r = CloseDay(t);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(0, r.ResultCode());
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [1633]")) << SessionLog(r);
    EXPECT_TRUE(Has(r.log, "Session time budget spent: [TEMP/libRAVOux.so]")) << "stopped in the download";
    EXPECT_LT(r.elapsedMs, 30000);
    EXPECT_EQ(kLibName, LinkTarget(t));
    EXPECT_FALSE(t.Exists("TEMP/libRAVOux.so"));

    m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);
    RunResult again = CloseDay(t);
    EXPECT_TRUE(Has(again.log, "KWRM FINISHED [0]")) << SessionLog(again);
    EXPECT_EQ(kNextLibName, LinkTarget(t));
}

// Every file from the manager is checked as the terminal will use it before
// it replaces anything: a file that fails is removed from TEMP, the one in
// force stays, the close frame and the session's result say 1634, the other
// files of the session still apply, and the next sale is approved.
TEST(Session, ABadFileFromTheManagerIsRefusedAndTheNextSaleIsApproved) {
    const std::string pki = TestPki();
    const std::string notAKey = "-----BEGIN RSA PRIVATE KEY-----\nTm90IGEga2V5IGF0IGFsbCwganVzdCB0ZXh0Lg==\n"
                                "-----END RSA PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::map<std::string, std::string> bad;  // refused
        std::pair<std::string, std::string> good;  // applied in the same session
        const char* why;                          // in the log
    };
    const Case cases[] = {
        {"an empty configuration", {{"CONFIG.INI", ""}}, {"EMVCFG", "NEWEMVCONFIG"}, "[TEMP/CONFIG.INI] refused"},
        {"a configuration without its terminal", {{"CONFIG.INI", "HOST=127.0.0.1\nSECPORT=7443\n"}},
         {"EMVCFG", "NEWEMVCONFIG"}, "TERMINALID"},
        {"a card-range table of noise", {{"RANGE.CFG", Bytes(200, 4)}}, {"EMVCFG", "NEWEMVCONFIG"},
         "[TEMP/RANGE.CFG] refused (200 bytes, not whole entries"},
        {"a key that is not a key", {{"SSLK", notAKey}}, {"EMVCFG", "NEWEMVCONFIG"}, "is not a private key"},
        {"a lone key of another certificate", {{"SSLK", ReadFile(pki + "/sha1/SSLK")}}, {"EMVCFG", "NEWEMVCONFIG"},
         "is not the key of the certificate SSLC [DATA/SSLC]"},
        {"a certificate of another CA with its key",
         {{"SSLC", ReadFile(pki + "/rogue/host.crt")}, {"SSLK", ReadFile(pki + "/rogue/host.key")}},
         {"RANGE.CFG", Ranges(3)}, "does not verify against SSLA [DATA/SSLA]"},
        {"a chip configuration larger than the pad takes", {{"EMVCFG", Bytes(65001, 2)}}, {"RANGE.CFG", Ranges(3)},
         "(65001 bytes, not 1 to 65000)"},
        // A whole set of another CA: it works as a set, but its CA does not verify the manager.
        {"a CA of its own with a set it issued",
         {{"SSLA", ReadFile(pki + "/rogue/ca.crt")}, {"SSLC", ReadFile(pki + "/rogue/host.crt")},
          {"SSLK", ReadFile(pki + "/rogue/host.key")}},
         {"RANGE.CFG", Ranges(3)}, "SSLA [TEMP/SSLA] does not verify the manager serving this session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        Manager m;
        for (const auto& file : c.bad) m.Serve(file.first, file.second);
        m.Serve(c.good.first, c.good.second);
        m.Start(t, "");
        // What is in force before the session (the pad's TLS files land in DATA at the first call).
        RunResult before = t.Run(Request("DayReport"), "", "");
        ASSERT_EQ(0, before.ResultCode()) << before.response;
        std::map<std::string, std::string> inForce;
        for (const auto& file : c.bad) inForce[file.first] = PayFile(t, "DATA/" + file.first);

        RunResult r = CloseDay(t);
        EXPECT_EQ(0, r.exitCode);
        EXPECT_EQ(0, r.ResultCode()) << "the operation's answer";
        EXPECT_TRUE(Has(r.log, "KWRM FINISHED [1634]")) << SessionLog(r);
        EXPECT_TRUE(Has(r.log, c.why)) << SessionLog(r);
        EXPECT_TRUE(Has(m.Trace(), "status=00000662 close")) << m.Trace();
        for (const auto& file : c.bad) {
            // The fixture writes the configuration before each run (the emulators' ports change).
            if (file.first == "CONFIG.INI") {
                EXPECT_TRUE(Has(PayFile(t, "DATA/CONFIG.INI"), "TERMINALID=TERM0001"));
            } else {
                EXPECT_EQ(inForce[file.first], PayFile(t, "DATA/" + file.first)) << file.first;
            }
            EXPECT_FALSE(t.Exists("TEMP/" + file.first)) << file.first;
            EXPECT_FALSE(Has(r.pad, "FileStartWrite name=" + file.first)) << "sent to the pad";
        }
        EXPECT_EQ(c.good.second, PayFile(t, "DATA/" + c.good.first)) << "the rest of the session is lost";

        RunResult sale = t.Run(Request("Sale", 1500), "", "approve");
        EXPECT_EQ(0, sale.ResultCode()) << sale.response;
    }
}

// The bank's software-signing key, made once for the program (openssl, EC P-256).
struct SigningKey {
    TempDir dir{false};
    std::string privateKey = dir.file("sign.pem"), publicKey = dir.file("SOFTSIGN.PEM");
    bool made = system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + privateKey +
                        "' 2>/dev/null && openssl pkey -in '" + privateKey + "' -pubout -out '" + publicKey + "'")
                           .c_str()) == 0;
};
const SigningKey& Signing() {
    static SigningKey key;
    return key;
}

// With the signing key in the payment directory a library or a pad
// application is installed only when its signature verifies, checked before
// anything loads it: a refused library never runs, not even in the child
// that tries it (the marking library shows any process that loaded it).
TEST(Session, SoftwareIsInstalledOnlyWhenItsSignatureVerifies) {
    ASSERT_TRUE(Signing().made) << "signing key not made";
    const std::string mark = ReadFile(MARK_LIB), next = ReadFile(RAVO_NEXT_LIB);
    const std::string offerLib = std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT;
    struct Case {
        const char* name;
        bool keyInstalled;
        std::string library;      // served as libRAVOux.so, "" none
        std::string offer;        // scenario
        const char* code;
        bool installed;           // the link names the next version
        bool loaded;              // the marking library ran somewhere
        const char* log;
    };
    const Case cases[] = {
        {"a signed library is installed", true, next, offerLib, "[0]", true, false, "Signature of [TEMP/libRAVOux.so]: verified"},
        {"an unsigned library is refused unloaded", true, mark, offerLib + " unsigned", "[1636]", false, false,
         "not signed"},
        {"an altered library is refused unloaded", true, mark, offerLib + " altered", "[1636]", false, false,
         "signature does not verify"},
        {"without the key a library is tried as it comes", false, mark, offerLib + " unsigned", "[0]", true, true,
         "WARNING. KWRM_MGR. No software-signing key [SOFTSIGN.PEM]"},
        {"a signed pad application goes without its trailer", true, "", "offer E520A9L.TLV 1.2.9", "[0]", false, false,
         "UpdateAppStart length=5000"},
        {"an unsigned pad application is refused", true, "", "offer E520A9L.TLV 1.2.9 unsigned", "[1636]", false,
         false, "Pinpad software [TEMP/E520A9L.TLV] not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        t.UseLibraryCopy();
        Manager m;
        if (!c.library.empty()) m.Serve("libRAVOux.so", c.library);
        m.Serve("E520A9L.TLV", Bytes(5000, 9));
        m.Start(t, c.offer, Signing().privateKey);
        if (c.keyInstalled) WriteFile(t.Path() + "/" + "SOFTSIGN.PEM", ReadFile(Signing().publicKey));
        RunResult r = CloseDay(t);
        EXPECT_EQ(0, r.ResultCode()) << "the operation's answer";
        EXPECT_TRUE(Has(r.log, std::string("KWRM FINISHED ") + c.code)) << SessionLog(r);
        EXPECT_TRUE(Has(r.log + r.pad, c.log)) << SessionLog(r);
        EXPECT_EQ(c.keyInstalled ? 0 : 1, Count(r.log, "No software-signing key"));
        EXPECT_EQ(c.installed ? kNextLibName : kLibName, LinkTarget(t));
        EXPECT_EQ(c.installed, t.Exists(kNextLibName));
        EXPECT_EQ(c.loaded, t.Exists("LOADED"));
        EXPECT_FALSE(t.Exists("TEMP/libRAVOux.so"));
        const bool padApp = Has(c.offer, "E520A9L.TLV");
        EXPECT_EQ(padApp && Has(c.code, "[0]"), Has(r.pad, "UpdateAppStart length=5000")) << r.pad;
        EXPECT_FALSE(Has(r.pad, "UpdateAppStart length=5")  && !Has(r.pad, "UpdateAppStart length=5000\n") &&
                     Has(r.pad, "UpdateAppStart"))
            << "a trailer went to the pad";
    }
}

// The way back: a versioned library is never replaced; the same version with
// other bytes is refused (1635) and the running file stays; a lower version
// is the bank's right: the link goes back to a file already installed; what
// the terminal runs is never downloaded again, whatever version it reports.
// The emulator reads its scenario again for each session.
TEST(Session, AnInstalledLibraryIsNeverReplacedAndTheLinkCanGoBack) {
    Terminal t;
    t.UseLibraryCopy();
    Manager m;
    const std::string current = ReadFile(RAVO_LIB), next = ReadFile(RAVO_NEXT_LIB);
    m.Serve("libRAVOux.so", next);
    m.Start(t, std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);
    RunResult installed = CloseDay(t);
    ASSERT_TRUE(Has(installed.log, "KWRM FINISHED [0]")) << SessionLog(installed);
    ASSERT_EQ(kNextLibName, LinkTarget(t));

    // Other bytes under the version installed: refused before anything loads
    // them, the running file kept.
    m.Serve("libRAVOux.so", ReadFile(MARK_LIB));
    m.Rewrite(std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);
    RunResult conflict = CloseDay(t);
    EXPECT_TRUE(Has(conflict.log, "RAVO STARTED v." RAVO_NEXT_VERSION_TEXT)) << conflict.log;
    EXPECT_TRUE(Has(conflict.log, "KWRM FINISHED [1635]")) << SessionLog(conflict);
    EXPECT_TRUE(Has(m.Trace(), "status=00000663 close"));
    EXPECT_EQ(kNextLibName, LinkTarget(t));
    EXPECT_EQ(next, PayFile(t, kNextLibName));
    EXPECT_EQ(current, PayFile(t, kLibName));
    EXPECT_FALSE(t.Exists("TEMP/libRAVOux.so"));
    EXPECT_FALSE(t.Exists("LOADED"));

    // Back to the older version: the link moves to the file already there.
    m.Serve("libRAVOux.so", current);
    m.Rewrite(std::string("offer libRAVOux.so ") + RAVO_VERSION_TEXT);
    RunResult back = CloseDay(t);
    EXPECT_TRUE(Has(back.log, "KWRM FINISHED [0]")) << SessionLog(back);
    EXPECT_TRUE(Has(back.log, "Library rollback")) << SessionLog(back);
    EXPECT_EQ(kLibName, LinkTarget(t));
    EXPECT_EQ(current, PayFile(t, kLibName));
    EXPECT_EQ(next, PayFile(t, kNextLibName));

    // The library in place is not offered again, though its version is not the offered one's.
    const int downloads = Count(m.Trace(), "TX 33 n=4 crc=");
    m.Rewrite(std::string("offer libRAVOux.so ") + RAVO_NEXT_VERSION_TEXT);
    RunResult again = CloseDay(t);
    EXPECT_TRUE(Has(again.log, "RAVO STARTED v." RAVO_VERSION_TEXT)) << again.log;
    EXPECT_TRUE(Has(again.log, "KWRM FINISHED [0]")) << SessionLog(again);
    EXPECT_EQ(downloads, Count(m.Trace(), "TX 33 n=4 crc=")) << "downloaded again";
    EXPECT_EQ(kLibName, LinkTarget(t));
}

// Log upload takes the terminal's own logs only: a link (to a log or to an
// archive), a file with another name elsewhere or a directory is skipped and
// logged, nothing foreign leaves the till, and the foreign files stay whole.
TEST(Session, LinksInTheLogFolderUploadNothingForeign) {
    Terminal t;
    Manager m;
    m.Start(t, "");
    const std::string foreign = t.Path() + "/../foreign.txt", foreignZip = t.Path() + "/../foreign.zip";
    const std::string hard = t.Path() + "/../hard.txt";
    WriteFile(foreign, "FOREIGN SECRET 1\n");
    WriteFile(foreignZip, "PK FOREIGN SECRET 2\n");
    WriteFile(hard, "FOREIGN SECRET 3\n");
    t.beforeLaunch = [&](const std::string& pay) {
        mkdir((pay + "/LOG").c_str(), 0777);
        symlink(foreign.c_str(), (pay + "/LOG/20200101.LOG").c_str());
        symlink(foreignZip.c_str(), (pay + "/LOG/20200102.zip").c_str());
        link(hard.c_str(), (pay + "/LOG/20200103.LOG").c_str());
        mkdir((pay + "/LOG/20200104.LOG").c_str(), 0777);
        WriteFile(pay + "/LOG/20200105.LOG", "own log of the 5th\n");
        symlink(foreignZip.c_str(), (pay + "/LOG/20200105.zip").c_str());
        WriteFile(pay + "/LOG/20200106.LOG", "own log of the 6th\n");
    };
    RunResult r = CloseDay(t);
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    for (const char* skipped : {"LOG/20200101.LOG", "LOG/20200102.zip", "LOG/20200103.LOG", "LOG/20200104.LOG",
                                "LOG/20200105.zip"}) {
        EXPECT_TRUE(Has(r.log, std::string("Skipping [") + skipped + "]: not a plain file.")) << skipped;
    }
    EXPECT_TRUE(Has(m.Uploaded("20200106.zip"), "PK")) << "the own log";
    EXPECT_EQ(1, Count(m.Trace(), "RX 1B")) << m.Trace();
    if (DIR* d = opendir(m.UploadDir().c_str())) {
        while (dirent* e = readdir(d)) EXPECT_FALSE(Has(m.Uploaded(e->d_name), "FOREIGN")) << e->d_name;
        closedir(d);
    }
    EXPECT_EQ("FOREIGN SECRET 1\n", ReadFile(foreign));
    EXPECT_EQ("PK FOREIGN SECRET 2\n", ReadFile(foreignZip));
    EXPECT_EQ("FOREIGN SECRET 3\n", ReadFile(hard));
    EXPECT_TRUE(t.Exists("LOG/20200105.LOG")) << "kept, not zipped into the link";
}

// A card-range table that does not read is never sent to the pad: the call
// answers 1400 with the reason in the log and runs the session, which
// delivers a good table; the next sale is approved.
TEST(Session, AnUnreadableCardRangeTableAnswers1400AndTheManagerReplacesIt) {
    Terminal t;
    Manager m;
    const std::string table = Ranges(3);
    m.Serve("RANGE.CFG", table);
    m.Start(t, "");
    bool first = true;
    t.beforeLaunch = [&](const std::string& pay) {
        if (first) WriteFile(pay + "/DATA/RANGE.CFG", Bytes(200, 11));
        first = false;
    };
    RunResult r = t.Run(Request("Sale", 1500), "", "approve");
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(1400, r.ResultCode()) << r.response;
    EXPECT_TRUE(Has(r.log, "RangeFile_Check. Card ranges [DATA/RANGE.CFG] refused: 200 bytes, not whole entries"))
        << r.log;
    EXPECT_TRUE(HostRequests(r.host, "").empty()) << "nothing went to the host";
    EXPECT_TRUE(Has(r.log, "KWRM FINISHED [0]")) << SessionLog(r);
    EXPECT_EQ(1, Count(r.pad, "FileStartWrite name=RANGES")) << "only the good table reaches the pad";
    EXPECT_TRUE(Has(r.pad, "FileWriteBlock index=0 count=" + std::to_string(table.size()))) << r.pad;
    EXPECT_EQ(table, PayFile(t, "DATA/RANGE.CFG"));

    RunResult sale = t.Run(Request("Sale", 1500), "", "approve");
    EXPECT_EQ(0, sale.ResultCode()) << sale.response;
}

}  // namespace
}  // namespace e2e
