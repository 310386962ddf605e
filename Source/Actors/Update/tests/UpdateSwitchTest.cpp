// The switch in a private install root laid out as the package lays it out: a failure row per
// step of PerformUpdate with all four installed names checked after each, the update step's
// checks, the clean-up of older versions and the restart signal, and the exit handler's exec.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "AgentGlobals.h"
#include "FileReadBack.h"
#include "PrivateInstallRoot.h"
#include "PrivateMounts.h"
#include "Rtl.h"
#include "StrHelp.h"
#include "SyslogCollector.h"
#include "UpdateFixture.h"
#include "UpdateSwitch.h"
#include "UpdateTestSupport.h"

namespace {

std::string Root(const std::string &name)
{
    return "/opt/Veldmark/" + name;
}

// Permission bits of the file a name leads to, following links. A missing file gives 0, which
// matches none of the modes expected below.
mode_t ModeOf(const std::string &name)
{
    struct stat st {};
    return stat(Root(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool HasTemporaryNames()
{
    for (const std::string &entry : UpdateTree::Entries()) {
        // PerformUpdate builds its links under dotted names such as ".tavrinctl.update" before
        // renaming them into place. Entries has already dropped "." and "..", so a leading dot
        // here means a link or directory was left behind.
        if (entry[0] == '.') {
            return true;
        }
    }
    return false;
}

class UpdateSwitchTest : public UpdateFixture {
protected:
    // The base class has to empty the install root first, because LayOutPackage asserts that it
    // can create the 9403 directory.
    void SetUp() override
    {
        UpdateFixture::SetUp();
        UpdateTree::LayOutPackage();
        WriteNewFiles();
    }

    // Each installed name links to its new file (true) or still to the package's (false).
    void ExpectLinks(const bool (&switched)[4])
    {
        for (int n = 0; n < 4; n++) {
            const std::string name = UpdateTree::kNames[n];
            // Both outcomes are absolute targets: a switched tavrind points to
            // /opt/Veldmark/tavrind-9404, an unswitched one to /opt/Veldmark/9403/tavrind.
            EXPECT_EQ(UpdateTree::LinkOf(name), switched[n] ? Root(kNewFiles[n]) : Root("9403/" + name))
                << name;
        }
    }
};

// One run of PerformUpdate. Break damages the fresh tree before the call and Mend removes the
// obstacle before the checks. An empty AgentTarget means the normal new agent file, a null Message
// means no log line is checked, and Switched follows the order of UpdateTree::kNames.
struct PerformCase {
    const char *Name;
    std::function<void()> Break;
    std::string AgentTarget;
    STATUS Status;
    const char *Message;
    bool Switched[4];
    std::function<void()> Mend;
};

TEST_F(UpdateSwitchTest, PerformUpdateStepByStep)
{
    // The control tool is treated as dispensable in these rows: when its link or its rename fails,
    // the update still returns success and the rest is switched. A failure of the agent, archive
    // or supervisor returns STATUS_UNSUCCESSFUL and the names already switched are put back. A
    // directory at the temporary name makes symlink() fail with EEXIST.
    const PerformCase rows[] = {
        {"Switch", [] {}, "", STATUS_SUCCESS, nullptr, {true, true, true, true}, [] {}},
        {"AgentTargetMissing",
         [] { unlink(Root(kNewFiles[0]).c_str()); },
         "",
         STATUS_UNSUCCESSFUL,
         "chmod() failed for sensor: ERRNO=2 (No such file or directory)",
         {false, false, false, false},
         [] {}},
        {"SupervisorTargetMissing",
         [] { unlink(Root(kNewFiles[3]).c_str()); },
         "",
         STATUS_UNSUCCESSFUL,
         "chmod() failed for QVDaemon: ERRNO=2 (No such file or directory)",
         {false, false, false, false},
         [] {}},
        {"TargetIsAnInstalledName",
         [] {},
         Root("tavrin-sensor"),
         STATUS_UNSUCCESSFUL,
         "Update file /opt/Veldmark/tavrin-sensor is an installed name",
         {false, false, false, false},
         [] {}},
        {"ControlToolLinkFails",
         [] { mkdir(Root(".tavrinctl.update").c_str(), 0755); },
         "",
         STATUS_SUCCESS,
         "symlink() tavrinctl failed: ERRNO=17 (File exists)",
         {true, false, true, true},
         [] { rmdir(Root(".tavrinctl.update").c_str()); }},
        {"ArchiveLinkFails",
         [] { mkdir(Root(".KernelModuleArchive.update").c_str(), 0755); },
         "",
         STATUS_UNSUCCESSFUL,
         "symlink() KernelModuleArchive failed: ERRNO=17 (File exists)",
         {false, false, false, false},
         [] { rmdir(Root(".KernelModuleArchive.update").c_str()); }},
        {"ControlToolSwitchFails",
         [] {
             // A file that is a mount point cannot be replaced by rename(), which fails with
             // EBUSY. The link has to become a plain file first, since mount() would follow the
             // link and cover the package's file instead of the installed name.
             unlink(Root("tavrinctl").c_str());
             UpdateTree::WriteFile("tavrinctl", "plain");
             mount(Root("9403/tavrinctl").c_str(), Root("tavrinctl").c_str(), nullptr, MS_BIND, nullptr);
         },
         "",
         STATUS_SUCCESS,
         "rename() tavrinctl failed: ERRNO=16 (Device or resource busy)",
         {true, false, true, true},
         [] { umount2(Root("tavrinctl").c_str(), MNT_DETACH); }},
        {"SupervisorSwitchFails",
         [] {
             // The same bind mount trick for the supervisor. Here the failed rename has to undo
             // the other three names, which the checks after the call look at one by one.
             unlink(Root("tavrind").c_str());
             UpdateTree::WriteFile("tavrind", "plain");
             mount(Root("9403/tavrind").c_str(), Root("tavrind").c_str(), nullptr, MS_BIND, nullptr);
         },
         "",
         STATUS_UNSUCCESSFUL,
         "rename() QVDaemon failed: ERRNO=16 (Device or resource busy)",
         {false, false, false, false},
         [] { umount2(Root("tavrind").c_str(), MNT_DETACH); }},
        {"InstalledNameMissing",
         [] { unlink(Root("KernelModuleArchive").c_str()); },
         "",
         STATUS_SUCCESS,
         nullptr,
         {true, true, true, true},
         [] {}},
    };
    for (const PerformCase &row : rows) {
        SCOPED_TRACE(row.Name);
        // Rows that succeed leave the names switched and rows that break something leave files
        // missing, so each row starts from a newly built tree and an empty log.
        PrivateMounts::ClearPrivateInstallRoot();
        UpdateTree::LayOutPackage();
        WriteNewFiles();
        ClearTraceLog();
        row.Break();
        const std::string agent = row.AgentTarget.empty() ? Root(kNewFiles[0]) : row.AgentTarget;
        EXPECT_EQ(PerformUpdate(agent.c_str(), Root(kNewFiles[1]).c_str(), Root(kNewFiles[2]).c_str(),
                                Root(kNewFiles[3]).c_str()),
                  row.Status);
        // Mending comes before the checks because a blocking directory such as ".tavrinctl.update"
        // would itself be reported by HasTemporaryNames, and a mount left in place would get in
        // the way of clearing the root for the next row.
        row.Mend();
        if (row.Message != nullptr) {
            EXPECT_TRUE(Logged(row.Message)) << TraceLog();
        }
        // The two rows with a bind mount turned an installed name into a plain file, so LinkOf
        // gives "" for it and ExpectLinks, which expects a link for each name, cannot be used.
        if (std::string(row.Name) == "SupervisorSwitchFails") {
            // The plain file it was stays as it was; the other three went back to the package's.
            EXPECT_EQ(UpdateTree::LinkOf("tavrind"), "");
            for (int n = 0; n < 3; n++) {
                EXPECT_EQ(UpdateTree::LinkOf(UpdateTree::kNames[n]),
                          Root(std::string("9403/") + UpdateTree::kNames[n]));
            }
        } else if (std::string(row.Name) == "ControlToolSwitchFails") {
            EXPECT_EQ(UpdateTree::LinkOf("tavrinctl"), "");
            EXPECT_EQ(UpdateTree::LinkOf("tavrin-sensor"), Root(kNewFiles[0]));
        } else {
            ExpectLinks(row.Switched);
        }
        EXPECT_FALSE(HasTemporaryNames());
        // The modes are checked for each successful row, including those where the control tool
        // was not switched: its new file still has to end up as 0750. The archive is data and gets
        // no execute bit.
        if (QV_SUCCESS(row.Status)) {
            EXPECT_EQ(ModeOf(kNewFiles[0]), 0750u);
            EXPECT_EQ(ModeOf(kNewFiles[1]), 0750u);
            EXPECT_EQ(ModeOf(kNewFiles[2]), 0640u);
            EXPECT_EQ(ModeOf(kNewFiles[3]), 0750u);
        }
    }
}

// The list the update actor hands over: one file per completion type, named as given.
UpdateFileList *ListOf(const std::vector<std::pair<uint32_t, std::string>> &files)
{
    // The caller owns the returned list and releases it with FreeUpdateFileList, also after
    // SensorUpdateDownloaded has used it.
    UpdateFileList *list = AllocateUpdateFileList(uint32_t(files.size()));
    for (size_t n = 0; n < files.size(); n++) {
        std::u16string wide(files[n].second.begin(), files[n].second.end());
        // UNICODE_STRING lengths count bytes, not characters: "tavrind-9404" has 12 characters and
        // gets 24. The text borrows the buffer of wide, so it is copied into an allocated string
        // before wide goes out of scope.
        UNICODE_STRING text{USHORT(wide.size() * 2), USHORT(wide.size() * 2), wide.data()};
        list->Files[n].CompletionEventId = 0x30800000 | files[n].first;
        list->Files[n].Done = 1;
        list->Files[n].TargetName = AllocateUnicodeString(wide.size(), PagedPool);
        RtlCopyUnicodeString(list->Files[n].TargetName, &text);
    }
    return list;
}

// The order matches UpdateTree::kNames, so a slot number in the tests below means the same program
// as an index into kNames or kNewFiles.
std::vector<std::pair<uint32_t, std::string>> Release()
{
    return {{216, kNewFiles[0]}, {725, kNewFiles[1]}, {778, kNewFiles[2]}, {347, kNewFiles[3]}};
}

TEST_F(UpdateSwitchTest, UpdateCleansOlderVersionsThenRestarts)
{
    // Files of an earlier update beside the package's release folder, and unrelated ones.
    for (const char *old : {"tavrin-sensor-9402", "TAVRINCTL.9402", "KernelModuleArchive-9402",
                            "tavrind-9402", "Registry.bin", "C-00000012-00000000-00000001.sys"}) {
        // "TAVRINCTL.9402" differs from the installed name in case and in its separator, yet it is
        // expected to be cleaned up. Registry.bin and the .sys file share no program's name and
        // have to survive, as does the 9403 directory.
        UpdateTree::WriteFile(old, "old");
    }
    UpdateFileList *list = ListOf(Release());
    EXPECT_EQ(SensorUpdateDownloaded(nullptr, list), STATUS_SUCCESS) << TraceLog();
    FreeUpdateFileList(list);
    const bool all[4] = {true, true, true, true};
    ExpectLinks(all);
    // Entries sorts by byte value, so digits come first, then capitals, then small letters.
    // Comparing the whole list catches both a file wrongly kept and one wrongly deleted.
    EXPECT_EQ(UpdateTree::Entries(),
              (std::vector<std::string>{"9403", "C-00000012-00000000-00000001.sys", "KernelModuleArchive",
                                        "KernelModuleArchive-9404", "Registry.bin", "tavrin-sensor",
                                        "tavrin-sensor-9404", "tavrinctl", "tavrinctl-9404", "tavrind",
                                        "tavrind-9404"}));
    EXPECT_TRUE(UpdateSwitchState::RestartPending());
    // The wait allows up to 30 seconds for the signal but returns as soon as it arrives.
    EXPECT_TRUE(TookSigterm(30));

    // One update per process: the agent is stopping.
    list = ListOf(Release());
    // The second list is complete and valid, so the refusal can come from the already active
    // update alone.
    EXPECT_EQ(SensorUpdateDownloaded(nullptr, list), STATUS_TOO_LATE);
    EXPECT_TRUE(Logged("Sensor update already active, ignoring"));
    FreeUpdateFileList(list);
}

// One call of SensorUpdateDownloaded: the files to hand over, each as completion type and target
// name, and the log lines that have to appear.
struct DownloadedCase {
    const char *Name;
    std::vector<std::pair<uint32_t, std::string>> Files;
    std::vector<const char *> Messages;
};

TEST_F(UpdateSwitchTest, FailedUpdatesChangeNothingAndLeaveNoUpdateActive)
{
    // Builds the release without one completion type, so without(725) hands over the agent,
    // archive and supervisor.
    auto without = [](uint32_t type) {
        std::vector<std::pair<uint32_t, std::string>> files;
        for (const auto &file : Release()) {
            if (file.first != type) {
                files.push_back(file);
            }
        }
        return files;
    };
    // Unlike the other two helpers this takes a position in Release(), not a type: slot 1 is the
    // control tool.
    auto with = [](size_t slot, const std::string &name) {
        auto files = Release();
        files[slot].second = name;
        return files;
    };
    // Adds a fifth file under the given type. For 185, which is 0xB9, ListOf makes the id
    // 0x308000B9, the one the expected message prints.
    auto plus = [](uint32_t type) {
        auto files = Release();
        files.emplace_back(type, "other-file");
        return files;
    };
    const DownloadedCase rows[] = {
        {"NoAgent", without(216), {"Could not build ECB path"}},
        {"NoControlTool", without(725), {"Could not build tavrinctl path"}},
        {"NoArchive", without(778), {"Could not build KMA path"}},
        {"NoSupervisor", without(347), {"Could not build tavrind path"}},
        {"ControlToolOutside",
         with(1, "../tavrinctl"),
         {"Update file name is not a name in the install directory: ../tavrinctl",
          "Could not build tavrinctl path"}},
        {"SwitchFails",
         with(0, "absent-agent"),
         {"chmod() failed for sensor: ERRNO=2 (No such file or directory)",
          "Error switching to new ECB or config: STATUS=0xC0000001"}},
        // Last: it succeeds, and the update stays active.
        {"UnknownType", plus(185), {"Bad event identity: 308000b9"}},
    };
    for (const DownloadedCase &row : rows) {
        SCOPED_TRACE(row.Name);
        ClearTraceLog();
        UpdateFileList *list = ListOf(row.Files);
        const STATUS status = SensorUpdateDownloaded(nullptr, list);
        FreeUpdateFileList(list);
        for (const char *message : row.Messages) {
            EXPECT_TRUE(Logged(message)) << TraceLog();
        }
        if (std::string(row.Name) == "UnknownType") {
            // The extra file is logged and left out; the four make the update.
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_TRUE(TookSigterm(30));
            break;
        }
        // A failed row also has to end with no update active, or the next row would get
        // STATUS_TOO_LATE and fail here.
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        const bool none[4] = {false, false, false, false};
        ExpectLinks(none);
        EXPECT_FALSE(UpdateSwitchState::RestartPending());
        // The poll does not wait, so it catches a signal that is already pending when the failed
        // call has returned.
        EXPECT_FALSE(TookSigterm(0));
    }
}

// The exit handler in a child process of its own: after a switch it runs the installed agent as
// "tavrin-sensor" in the same process; when that cannot run, syslog says why.
TEST_F(UpdateSwitchTest, ExitHandlerExecsTheInstalledAgent)
{
    // The script writes its process id and its argument count. exec keeps the process id, so the
    // parent can compare it with the one fork returned. The file is written without execute
    // permission and depends on the update's chmod to 0750.
    UpdateTree::WriteFile(kNewFiles[0], "#!/bin/sh\necho \"$$ $#\" > /opt/Veldmark/ran\n");
    PrivateMounts::SyslogCollector syslog;
    ASSERT_TRUE(syslog.Start());
    for (bool runnable : {true, false}) {
        SCOPED_TRACE(runnable);
        // The first pass ended by emptying the root and writing the new files again, so the
        // agent's file is there to be replaced. A directory passes the update's chmod and link
        // steps, and the failure shows up at exec, with error 13 (EACCES).
        if (!runnable) {
            // A directory cannot be run.
            ASSERT_EQ(unlink(Root(kNewFiles[0]).c_str()), 0);
            ASSERT_EQ(mkdir(Root(kNewFiles[0]).c_str(), 0755), 0);
            UpdateTree::LayOutPackage();
        }
        // Output still buffered at fork would be written twice, once by the child's exit and once
        // by the parent.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            // The fixture stored the parent's thread id. Without the child's own id here, the
            // restart signal would be aimed at the parent's thread.
            g_MainThreadId = gettid();
            // Registered in the child alone, so the test process does not run the handler when it
            // exits.
            std::atexit(ExecIfNeeded);
            UpdateFileList *list = ListOf(Release());
            const STATUS status = SensorUpdateDownloaded(nullptr, list);
            FreeUpdateFileList(list);
            // The SIGTERM stays blocked here; the exit runs the handler as the signal loop would.
            std::exit(QV_SUCCESS(status) ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        int wait = 0;
        ASSERT_EQ(waitpid(child, &wait, 0), child);
        ASSERT_TRUE(WIFEXITED(wait));
        if (runnable) {
            EXPECT_EQ(WEXITSTATUS(wait), 0);
            // A count of 0 shows that the agent was started with its name and no further
            // arguments.
            EXPECT_EQ(PrivateMounts::ReadFile(Root("ran")), std::to_string(child) + " 0\n");
        } else {
            bool logged = false;
            for (const PrivateMounts::SyslogMessage &message : syslog.Take()) {
                // Severity 3 is syslog's error level. The text has to begin with the expected
                // words, so a message that merely contains them does not count.
                logged = logged ||
                         (message.severity == 3 && message.text.find("Veldmark(6): Failed to exec: 13") == 0);
            }
            EXPECT_TRUE(logged);
        }
        // Removes the links, the 9403 directory and the "ran" file, so the second pass can lay out
        // the package again and cannot find the first pass's result.
        PrivateMounts::ClearPrivateInstallRoot();
        WriteNewFiles();
    }
    syslog.Stop();
}

} // namespace
