// The loader against fake and real libraries. Each case runs the probe (tests/fakes) in a child
// process whose LD_LIBRARY_PATH holds the case's fake directories and whose private mounts make
// the system's copies of the case's hidden libraries unopenable (an empty file bound over each)
// and, for a FIPS case, give /proc/sys/crypto/fips_enabled the value 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FileReadBack.h"
#include "PrivateMounts.h"
#include "Trace.h"

// Each test goes through RunProbe, which forks, lets the child rearrange its own mounts, executes
// the probe and turns the name=value lines it prints, with the trace messages it logged, into a
// ProbeResult. Two case tables cover OpenSSL and libnl separately, while the remaining tests cover
// digests and closing. The suite set-up has to run first, because the child binds the empty file
// from the scratch directory over hidden libraries. The inherited environment, read through
// environ, reaches the probe with only LD_LIBRARY_PATH replaced.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Every name the loader may open; a case hides the system's copies of those it lists.
const std::vector<std::string> SSL_NAMES = {"libssl.so.1.1", "libssl.so.1.0.2", "libssl.so.1.0.0",
                                            "libssl.so.10", "libssl.so.3"};
// Hiding just these leaves libssl.so.3 as the one remaining candidate, so cases using this list
// run on the host's own OpenSSL 3 and need it installed.
const std::vector<std::string> EARLIER_SSL_NAMES = {"libssl.so.1.1", "libssl.so.1.0.2", "libssl.so.1.0.0",
                                                    "libssl.so.10"};
// With all three hidden, netlink functions can come only from a fake set on the library path.
const std::vector<std::string> NL_NAMES = {"libnl-3.so.200", "libnl-genl-3.so.200", "libnl.so.1"};

// Compared as text with the probe's "sha256(abc)" line, so the lower-case hex form matters.
const char ABC_SHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char ABC_MD5[] = "900150983cd24fb0d6963f7d28e17f72";
const char ZERO_MD5[] = "00000000000000000000000000000000";

// What one probe run left behind. WaitStatus is the raw waitpid value, to be read with WIFEXITED
// and WEXITSTATUS; it stays -1 if the wait itself fails.
struct ProbeResult {
    int WaitStatus = -1;
    std::map<std::string, std::string> Values;
    std::vector<std::string> Trace;

    // Unlike the map's own operator, this works on a const result and inserts nothing. A name the
    // probe did not print yields "<missing>", which shows up readably in a failed comparison.
    std::string operator[](const std::string &key) const
    {
        auto found = Values.find(key);
        return found == Values.end() ? "<missing>" : found->second;
    }
};

// The cases fill this by position, so the order of the fields matters: {{"ssl11-no-md5"},
// SSL_NAMES, true} sets FakeSets, Hidden and Fips and leaves Arguments empty.
struct ProbeSetup {
    std::vector<std::string> FakeSets;
    std::vector<std::string> Hidden;
    bool Fips = false;
    std::vector<std::string> Arguments = {};
};

// The system's copies of the named libraries, as the files the loader would map.
std::vector<std::string> SystemCopies(const std::vector<std::string> &names)
{
    // On many systems /lib is a link to /usr/lib, so one library turns up under several
    // directories. Resolving links first and collecting in a set gives each real file once, and
    // therefore one bind mount each.
    std::set<std::string> files;
    for (const char *directory : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                  "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib"}) {
        for (const std::string &name : names) {
            std::error_code error;
            // The error_code overload does not throw: a name absent from a directory is simply
            // passed over, and a library the host lacks needs no hiding.
            fs::path file = fs::canonical(fs::path(directory) / name, error);
            if (!error) {
                files.insert(file.string());
            }
        }
    }
    return {files.begin(), files.end()};
}

// In the forked child, before exec: only system calls from here on.
void PrepareChildMounts(const std::vector<std::string> &hidden, const char *emptyFile, bool fips)
{
    // The new namespace alone is not enough: where "/" is a shared mount, later mounts would still
    // propagate to the parent. Making the whole tree private keeps them in this child. Each
    // failing step below has its own exit code, 120 to 123, which the parent finds in WaitStatus.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(120);
    }
    for (const std::string &file : hidden) {
        // The bind mount covers the real file without changing it and vanishes with the child's
        // namespace.
        if (mount(emptyFile, file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(121);
        }
    }
    if (fips) {
        // Files cannot be created inside procfs, so an empty tmpfs covers all of /proc/sys and the
        // one needed entry is built in it. The other settings there are invisible to the probe.
        if (mount("tmpfs", "/proc/sys", "tmpfs", 0, "mode=0755") != 0 ||
            mkdir("/proc/sys/crypto", 0755) != 0) {
            _exit(122);
        }
        int file = open("/proc/sys/crypto/fips_enabled", O_WRONLY | O_CREAT, 0644);
        if (file < 0 || write(file, "1\n", 2) != 2) {
            _exit(123);
        }
        close(file);
    }
}

// Fixture for all three suites; its static members hold what the suite set-up prepares.
class DynamicLibrariesTest : public ::testing::Test {
protected:
    // Googletest calls this once for each suite, including the two derived ones, so s_Scratch
    // names a new directory each time and the matching tear-down removes it.
    static void SetUpTestSuite()
    {
        s_Mounted = PrivateMounts::MountTmpfsOnce({"/var/log"});
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char directory[] = "/tmp/loader-test-XXXXXX";
        ASSERT_NE(mkdtemp(directory), nullptr);
        s_Scratch = directory;
        // The temporary stream creates the file and closes it at once, leaving it at zero length.
        std::ofstream(s_Scratch + "/empty");
    }

    static void TearDownTestSuite() { fs::remove_all(s_Scratch); }

    void SetUp() override
    {
        if (!s_Mounted) {
            GTEST_SKIP() << "needs root for private mounts";
        }
    }

    // Everything that allocates memory is done before the fork; the child then only passes ready
    // pointers to system calls. The parent reads until the pipe ends and only then waits, since a
    // probe blocked on a full pipe would never exit.
    static ProbeResult RunProbe(const ProbeSetup &setup)
    {
        // The sets keep their order, so with {"ssl11", "nl1"} the ssl11 directory is searched
        // before nl1.
        std::string libraryPath = "LD_LIBRARY_PATH=";
        for (const std::string &set : setup.FakeSets) {
            libraryPath += std::string(FAKE_LIBRARY_ROOT) + "/" + set + ":";
        }
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; entry++) {
            // 16 is the length of "LD_LIBRARY_PATH=" with its equals sign. Dropping the inherited
            // entry leaves the one added below as the only value.
            if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) {
                environment.push_back(*entry);
            }
        }
        environment.push_back(libraryPath);
        // These pointers refer to the strings in environment, so they are taken only once that
        // vector is complete: a later push_back could move the strings. The same holds for argv,
        // and execve needs the closing null in both.
        std::vector<char *> envp;
        for (std::string &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> arguments = {LOADER_PROBE};
        arguments.insert(arguments.end(), setup.Arguments.begin(), setup.Arguments.end());
        std::vector<char *> argv;
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::vector<std::string> hidden = SystemCopies(setup.Hidden);
        const std::string emptyFile = s_Scratch + "/empty";
        // Removes the log of the previous run, so the messages read at the end belong to this
        // probe alone.
        fs::remove(TRACE_AGENT_LOG_PATH);

        int output[2];
        EXPECT_EQ(pipe(output), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            // The mounts survive execve because the namespace belongs to the process, so the probe
            // starts with the hidden files already covered.
            PrepareChildMounts(hidden, emptyFile.c_str(), setup.Fips);
            execve(argv[0], argv.data(), envp.data());
            // Reached only if execve fails.
            _exit(127);
        }
        // As long as the parent held this write end, the read loop would never see the end of the
        // output.
        close(output[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(output[0], buffer, sizeof(buffer))) > 0;) {
            text.append(buffer, size_t(got));
        }
        close(output[0]);
        ProbeResult result;
        waitpid(child, &result.WaitStatus, 0);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first equals sign, so a value may contain more of them. Lines without
            // one are ignored, and a repeated name keeps its last value.
            size_t equals = line.find('=');
            if (equals != std::string::npos) {
                result.Values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        // Read after waitpid, when the probe can write no more.
        result.Trace = PrivateMounts::ReadTraceMessages(TRACE_AGENT_LOG_PATH);
        return result;
    }

    static inline bool s_Mounted = false;
    static inline std::string s_Scratch;
};

// Gives the form in which the probe prints a status: 0 becomes "0x00000000" and 0xC0000001 keeps
// its upper-case digit. Ten characters and the terminator fit the buffer.
std::string StatusText(unsigned status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", status);
    return text;
}

// The trace messages, each matching its regular expression, in order.
void ExpectTrace(const std::vector<std::string> &messages, const std::vector<std::string> &patterns)
{
    // A differing count returns here, before the loop could index past the end of messages. An
    // empty pattern list therefore demands that nothing was logged.
    ASSERT_EQ(messages.size(), patterns.size()) << ::testing::PrintToString(messages);
    for (size_t i = 0; i < patterns.size(); i++) {
        // regex_match must cover the whole message, which is why the dlsym patterns carry ".*" for
        // the text the dynamic linker puts before "undefined symbol".
        EXPECT_TRUE(std::regex_match(messages[i], std::regex(patterns[i]))) << messages[i];
    }
}

// Concatenates in the given order and keeps duplicates; for Hidden they do no harm, as
// SystemCopies reduces them to one file each.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> lists)
{
    std::vector<std::string> all;
    for (const auto &list : lists) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// The members every OpenSSL release must supply.
const char *const ALWAYS_RESOLVED[] = {"ERR_error_string",
                                       "ERR_get_error",
                                       "SHA1_Init",
                                       "SHA1_Update",
                                       "SHA1_Final",
                                       "SHA256_Init",
                                       "SHA256_Update",
                                       "SHA256_Final",
                                       "X509_free",
                                       "i2d_X509",
                                       "OPENSSL_sk_num",
                                       "SSL_CTX_new",
                                       "SSL_CTX_free",
                                       "SSL_connect",
                                       "SSL_free",
                                       "SSL_get_error",
                                       "SSL_get_shutdown",
                                       "SSL_new",
                                       "SSL_read",
                                       "SSL_set_fd",
                                       "SSL_shutdown",
                                       "SSL_write",
                                       "TLSv1_2_client_method",
                                       "TLSv1_client_method",
                                       "SSL_get_peer_cert_chain",
                                       "SSL_get1_peer_certificate"};
// Only with the 1.0 interface.
const char *const INTERFACE_10_ONLY[] = {"CRYPTO_num_locks",
                                         "CRYPTO_set_dynlock_create_callback",
                                         "CRYPTO_set_dynlock_destroy_callback",
                                         "CRYPTO_set_dynlock_lock_callback",
                                         "CRYPTO_set_id_callback",
                                         "CRYPTO_set_locking_callback",
                                         "OPENSSL_add_all_algorithms_noconf",
                                         "EVP_cleanup",
                                         "SSL_library_init",
                                         "SSL_load_error_strings"};
const char *const NL_MEMBERS[] = {"genlmsg_attrlen", "genlmsg_attrdata", "nla_parse",
                                  "nla_get_u64",     "nla_get_u32",      "nla_data"};

struct SslCase {
    const char *Name;
    ProbeSetup Setup;
    // Expected outcome: a status, the interface flag, members with the symbol@file they must
    // resolve to, and the trace messages (regular expressions, in order).
    unsigned Status;
    // An int, so that std::to_string gives the "0" or "1" the probe prints.
    int Interface11;
    std::map<std::string, std::string> Resolved;
    std::vector<std::string> Trace;
};

// Failing cases expect exactly one message, since loading stops at the first missing function; the
// interface flag is already set by then, hence 1 beside a failure status. Successful cases expect
// an empty trace for the whole run, netlink included, so the host needs a usable libnl.
const SslCase SSL_CASES[] = {
    {"NoLibraryAtAll",
     {{}, SSL_NAMES},
     0xC0000001,
     0,
     {{"SSL_new", "null"}},
     {"Unable to open ssl libraries"}},
    {"OpenSsl3FallbackTakesTheLaterInterface",
     {{}, EARLIER_SSL_NAMES},
     0,
     1,
     {{"SSL_new", "SSL_new@libssl.so.3"},
      {"SSL_get1_peer_certificate", "SSL_get1_peer_certificate@libssl.so.3"},
      {"OPENSSL_sk_num", "OPENSSL_sk_num@libcrypto.so.3"},
      {"MD5_Final", "MD5_Final@libcrypto.so.3"},
      {"SHA256_Update", "SHA256_Update@libcrypto.so.3"},
      {"CRYPTO_num_locks", "null"},
      {"SSL_library_init", "null"}},
     {}},
    {"OpenSsl11",
     {{"ssl11"}, SSL_NAMES},
     0,
     1,
     {{"SSL_new", "SSL_new@libssl.so.1.1"},
      {"SSL_get1_peer_certificate", "SSL_get_peer_certificate@libssl.so.1.1"},
      {"OPENSSL_sk_num", "OPENSSL_sk_num@libssl.so.1.1"},
      {"MD5_Init", "MD5_Init@libssl.so.1.1"},
      {"CRYPTO_set_locking_callback", "null"}},
     {}},
    {"OnlyLibssl10UsesTheEarlierInterfaceWithItsLocking",
     {{"ssl10"}, SSL_NAMES},
     0,
     0,
     {{"SSL_new", "SSL_new@libssl.so.10"},
      {"CRYPTO_num_locks", "CRYPTO_num_locks@libssl.so.10"},
      {"CRYPTO_set_locking_callback", "CRYPTO_set_locking_callback@libssl.so.10"},
      {"CRYPTO_set_id_callback", "CRYPTO_set_id_callback@libssl.so.10"},
      {"SSL_library_init", "SSL_library_init@libssl.so.10"},
      {"OPENSSL_sk_num", "sk_num@libssl.so.10"},
      {"SSL_get1_peer_certificate", "SSL_get_peer_certificate@libssl.so.10"}},
     {}},
    {"EarliestNameInTheOrderWins",
     {{"ssl-several"}, SSL_NAMES},
     0,
     0,
     {{"SSL_new", "SSL_new@libssl.so.1.0.0"}},
     {}},
    {"MissingPeerCertChainEndsLoading",
     {{"ssl11-no-chain"}, SSL_NAMES},
     0xC0000001,
     1,
     {},
     {"dlsym SSL_get_peer_cert_chain failed: .*undefined symbol: SSL_get_peer_cert_chain"}},
    {"EarlierInterfaceNeedsTheLockingFunctions",
     {{"ssl10-no-locks"}, SSL_NAMES},
     0xC0000001,
     0,
     {},
     {"dlsym CRYPTO_num_locks failed: .*undefined symbol: CRYPTO_num_locks"}},
    {"Release3NeedsTheLaterPeerCertificateName",
     {{"ssl3-old-peer"}, SSL_NAMES},
     0xC0000001,
     1,
     {},
     {"dlsym SSL_get1_peer_certificate failed: .*undefined symbol: SSL_get1_peer_certificate"}},
    {"WithoutFipsMd5IsRequired",
     {{"ssl11-no-md5"}, SSL_NAMES},
     0xC0000001,
     1,
     {},
     {"dlsym MD5_Init failed: .*undefined symbol: MD5_Init"}},
    {"FipsHostNeedsNoMd5AndGetsStandIns",
     {{"ssl11-no-md5"}, SSL_NAMES, true},
     0,
     1,
     {{"MD5_Init", "builtin"}, {"MD5_Update", "builtin"}, {"MD5_Final", "builtin"}},
     {}},
};

class SslLoading : public DynamicLibrariesTest, public ::testing::WithParamInterface<SslCase> {};

TEST_P(SslLoading, ResolvesWhatTheOpenedReleaseSpeaks)
{
    const SslCase &c = GetParam();
    ProbeResult result = RunProbe(c.Setup);
    // Stops here if the mounts or the exec failed, as every lookup below would then only report
    // "<missing>".
    ASSERT_TRUE(WIFEXITED(result.WaitStatus) && WEXITSTATUS(result.WaitStatus) == 0) << result.WaitStatus;
    EXPECT_EQ(result["ssl"], StatusText(c.Status));
    EXPECT_EQ(result["interface11"], std::to_string(c.Interface11));
    for (const auto &[member, expected] : c.Resolved) {
        EXPECT_EQ(result[member], expected) << member;
    }
    // After a failed load only the members named by the case are compared.
    if (c.Status == 0) {
        for (const char *member : ALWAYS_RESOLVED) {
            EXPECT_NE(result[member], "null") << member;
        }
        for (const char *member : INTERFACE_10_ONLY) {
            // Checks both directions: these members are null with the later interface and set with
            // the earlier one.
            EXPECT_EQ(result[member] == "null", c.Interface11 == 1) << member;
        }
    }
    ExpectTrace(result.Trace, c.Trace);
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SslLoading, ::testing::ValuesIn(SSL_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

// Both rounds open the same library and differ only in the FIPS setting, so a changed MD5 result
// can come only from that setting.
TEST_F(DynamicLibrariesTest, FipsHostGivesZeroMd5WhileShaStaysTheLibrarys)
{
    for (bool fips : {false, true}) {
        ProbeResult result = RunProbe({{}, EARLIER_SSL_NAMES, fips, {"--digest"}});
        EXPECT_EQ(result["ssl"], "0x00000000");
        EXPECT_EQ(result["md5(abc)"], fips ? ZERO_MD5 : ABC_MD5) << "fips " << fips;
        EXPECT_EQ(result["sha256(abc)"], ABC_SHA256) << "fips " << fips;
    }
}

// A null GenlFile skips the member comparison, so failing cases set both file names to nullptr.
struct NlCase {
    const char *Name;
    ProbeSetup Setup;
    unsigned Status;
    // The file every member resolves to, or "null".
    const char *GenlFile;
    const char *NlFile;
    std::vector<std::string> Trace;
};

// The first case also offers libnl 1 and still expects libnl 3, which fixes the order of
// preference. The second hides only the generic netlink half and expects both groups of functions
// from libnl 1, never a mixture.
const NlCase NL_CASES[] = {
    {"Libnl3WithGenl", {{"nl1"}, EARLIER_SSL_NAMES}, 0, "libnl-genl-3.so.200", "libnl-3.so.200", {}},
    {"Libnl3WithoutGenlFallsBackToLibnl1ForBoth",
     {{"nl1"}, Join({EARLIER_SSL_NAMES, {"libnl-genl-3.so.200"}})},
     0,
     "libnl.so.1",
     "libnl.so.1",
     {}},
    {"NoLibnlAtAll",
     {{}, Join({EARLIER_SSL_NAMES, NL_NAMES})},
     0xC0000001,
     nullptr,
     nullptr,
     {"Unable to open netlink libraries"}},
    {"Libnl1MissingAFunction",
     {{"nl1-no-u64"}, Join({EARLIER_SSL_NAMES, NL_NAMES})},
     0xC0000001,
     nullptr,
     nullptr,
     {"dlsym nla_get_u64 failed: .*undefined symbol: nla_get_u64"}},
};

class NlLoading : public DynamicLibrariesTest, public ::testing::WithParamInterface<NlCase> {};

TEST_P(NlLoading, OpensLibnl3OrElseLibnl1)
{
    const NlCase &c = GetParam();
    ProbeResult result = RunProbe(c.Setup);
    ASSERT_TRUE(WIFEXITED(result.WaitStatus) && WEXITSTATUS(result.WaitStatus) == 0) << result.WaitStatus;
    // OpenSSL is opened first and its failure would end initialisation, so the netlink result
    // means something only after this holds.
    EXPECT_EQ(result["ssl"], "0x00000000");
    EXPECT_EQ(result["nl"], StatusText(c.Status));
    if (c.GenlFile != nullptr) {
        for (const char *member : NL_MEMBERS) {
            // 8 is the length of "genlmsg_". With libnl 3, genlmsg_attrlen is expected from
            // libnl-genl-3.so.200 and nla_parse from libnl-3.so.200; with libnl 1 both names are
            // the same file.
            const bool generic = std::strncmp(member, "genlmsg_", 8) == 0;
            EXPECT_EQ(result[member], std::string(member) + "@" + (generic ? c.GenlFile : c.NlFile));
        }
    }
    ExpectTrace(result.Trace, c.Trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, NlLoading, ::testing::ValuesIn(NL_CASES),
                         [](const auto &info) { return std::string(info.param.Name); });

// Two runs are needed: "unloaded" proves that no handle was left open but cannot reveal a surplus
// close, while a library held by the probe reveals the surplus but not a leak.
TEST_F(DynamicLibrariesTest, CloseReleasesEachHandleOnce)
{
    const std::vector<std::string> checks = {"--check", "libssl.so.1.1", "--check", "libnl.so.1"};
    // Nothing else holds them: the close unloads both, including the unusable libnl 3 opened first.
    ProbeResult alone = RunProbe({{"ssl11", "nl1"},
                                  Join({SSL_NAMES, {"libnl-genl-3.so.200"}}),
                                  false,
                                  Join({checks, {"--check", "libnl-3.so.200"}})});
    EXPECT_EQ(alone["nl"], "0x00000000");
    EXPECT_EQ(alone["after-close libssl.so.1.1"], "unloaded");
    EXPECT_EQ(alone["after-close libnl.so.1"], "unloaded");
    EXPECT_EQ(alone["after-close libnl-3.so.200"], "unloaded");
    // libnl 1 serves as both handles: a second close of it would drop the reference held here.
    ProbeResult held = RunProbe({{"ssl11", "nl1"},
                                 Join({SSL_NAMES, {"libnl-genl-3.so.200"}}),
                                 false,
                                 Join({checks, {"--hold", "libnl.so.1", "--hold", "libssl.so.1.1"}})});
    // With the probe's own hold the library has two references: one close leaves one and it stays
    // loaded, a second would leave none.
    EXPECT_EQ(held["after-close libssl.so.1.1"], "loaded");
    EXPECT_EQ(held["after-close libnl.so.1"], "loaded");
}

} // namespace
