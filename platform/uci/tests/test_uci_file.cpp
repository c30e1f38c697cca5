// Commits: set + commit + reload, other writers' changes kept, and a file that is never
// half-written (a write that fails part-way, a read-only folder).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "tests/support/uci_confdir.h"

namespace {

// Checks what uci_commit does to the file on disk: staged changes are laid over what the file
// holds at that moment, the result goes to a temporary file that is renamed into place, and a
// failure leaves the old file and the staged changes as they were. A second context on the same
// folder plays another writer or a later reload. Tests that need a file size limit or a read-only
// folder run in a forked child, whose exit status carries the result, so that the limit does not
// reach the other tests.
const char* const original =
    "# kept by the test\n"
    "config plc_device 'plc1'\n"
    "\toption name 'Line 1'\n"
    "\toption port '502'\n";

// The lookup loads the package on first use, so the tests need no uci_load before it. The value is
// only staged in memory; the file stays as it is until a commit.
int set(uci_context* ctx, const std::string& ref)
{
    uci_ptr ptr;
    int rc = uci_lookup_ptr(ctx, &ptr, ref.c_str(), true);
    return rc != UCI_OK ? rc : uci_set(ctx, &ptr);
}

// The package must be loaded in the context already; otherwise the lookup gives null and
// uci_commit answers UCI_ERR_INVAL. The pointer is local, so callers look the package up again
// afterwards.
int commit(uci_context* ctx, const char* name, bool overwrite = false)
{
    uci_package* p = uci_lookup_package(ctx, name);
    return uci_commit(ctx, &p, overwrite);
}

// Runs `body` in a child process; its result is the child's exit status (-1 on a signal).
int in_child(const std::function<int()>& body)
{
    pid_t pid = fork();
    // _exit keeps the child from returning into the test runner and running the remaining tests a
    // second time, and skips the exit handlers inherited from the parent.
    if (pid == 0)
        _exit(body());
    int status = 0;
    // -2 cannot be mistaken for an exit status, which is 0 to 255, nor for the -1 of a signal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tells a replaced file from an untouched one: the temporary file exists beside the old one until
// the rename, so its number differs. 0 when the file cannot be examined.
ino_t inode_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(UciCommit, SetCommitReload)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    {
        test_context t(dir);
        ASSERT_EQ(set(t.ctx, "ferrox.plc1.port=503"), UCI_OK);
        // Both kinds of quote and a line break in one value: the writer must quote it so that the
        // parser gives back the same text after the reload.
        ASSERT_EQ(set(t.ctx, "ferrox.plc1.note=it's \"quoted\"\nand two lines"), UCI_OK);
        ASSERT_EQ(set(t.ctx, "ferrox.plc2=plc_device"), UCI_OK);
        ASSERT_EQ(set(t.ctx, "ferrox.plc2.name=Line 2"), UCI_OK);
        uci_package* p = uci_lookup_package(t.ctx, "ferrox");
        ASSERT_EQ(uci_save(t.ctx, p), UCI_OK);
        EXPECT_EQ(dir.read("ferrox"), original);  // nothing written before the commit
        ASSERT_EQ(uci_commit(t.ctx, &p, false), UCI_OK) << t.ctx->error_text;
        EXPECT_EQ(p, uci_lookup_package(t.ctx, "ferrox"));
        EXPECT_TRUE(p->changes.empty());
        EXPECT_FALSE(p->changed);
        EXPECT_EQ(dir.read("ferrox"), uci_export_text(p));
    }
    // A new context reads the file again, so the checks below see what was written and not what
    // the first context had in memory.
    test_context again(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(again.ctx, "ferrox", &p), UCI_OK) << again.ctx->error_text;
    EXPECT_EQ(option_text(again.ctx, "ferrox", "plc1", "name"), "Line 1");
    EXPECT_EQ(option_text(again.ctx, "ferrox", "plc1", "port"), "503");
    EXPECT_EQ(option_text(again.ctx, "ferrox", "plc1", "note"), "it's \"quoted\"\nand two lines");
    EXPECT_EQ(option_text(again.ctx, "ferrox", "plc2", "name"), "Line 2");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ferrox"});  // no temporary file left
}

TEST(UciCommit, KeepsWhatAnotherWriterCommittedMeanwhile)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    test_context a(dir), b(dir);
    ASSERT_EQ(set(a.ctx, "ferrox.plc1.port=1"), UCI_OK);
    // Both contexts have now loaded the original file, so neither knows of the other's change.
    ASSERT_EQ(set(b.ctx, "ferrox.plc1.timeout=5"), UCI_OK);
    ASSERT_EQ(set(b.ctx, "ferrox.extra=asset"), UCI_OK);
    ASSERT_EQ(commit(b.ctx, "ferrox"), UCI_OK);
    // a commits last, from a copy read before b's commit. Writing that copy would drop timeout and
    // extra, so the commit has to read the file again and apply only a's own change to it.
    ASSERT_EQ(commit(a.ctx, "ferrox"), UCI_OK);
    EXPECT_EQ(option_text(a.ctx, "ferrox", "plc1", "timeout"),
              "5");  // the context now holds the file
    test_context check(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(check.ctx, "ferrox", &p), UCI_OK);
    EXPECT_EQ(option_text(check.ctx, "ferrox", "plc1", "port"), "1");
    EXPECT_EQ(option_text(check.ctx, "ferrox", "plc1", "timeout"), "5");
    EXPECT_NE(uci_lookup_section(check.ctx, p, "extra"), nullptr);
}

TEST(UciCommit, OverwriteWritesThePackageAsItStands)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    test_context a(dir), b(dir);
    ASSERT_EQ(set(a.ctx, "ferrox.plc1.port=1"), UCI_OK);
    ASSERT_EQ(set(b.ctx, "ferrox.plc1.timeout=5"), UCI_OK);
    ASSERT_EQ(commit(b.ctx, "ferrox"), UCI_OK);
    // The same order of events, but with overwrite the copy in memory is written whole, and b's
    // timeout, which a never read, is gone from the file.
    ASSERT_EQ(commit(a.ctx, "ferrox", true), UCI_OK);
    EXPECT_EQ(dir.read("ferrox"), uci_export_text(uci_lookup_package(a.ctx, "ferrox")));
    EXPECT_EQ(dir.read("ferrox").find("timeout"), std::string::npos);
}

TEST(UciCommit, NothingStagedWritesNothing)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    test_context t(dir);
    ASSERT_EQ(set(t.ctx, "ferrox.plc1.port=502"), UCI_OK);  // the same value
    ino_t before = inode_of(dir.file("ferrox"));
    ASSERT_EQ(commit(t.ctx, "ferrox"), UCI_OK);
    // The inode shows that the file was not even rewritten with equal text, which comparing the
    // contents could not tell.
    EXPECT_EQ(inode_of(dir.file("ferrox")), before);
    EXPECT_EQ(dir.read("ferrox"), original);
}

TEST(UciCommit, ReplacesTheFileKeepingItsModeAndFollowingALink)
{
    temp_confdir dir;
    std::filesystem::create_directory(dir.file("real"));
    dir.write("real/ferrox", original);
    // Differs from the 0600 of mkstemp and from the 0644 a usual umask gives, so a mode that was
    // not carried over would show.
    chmod(dir.file("real/ferrox").c_str(), 0640);
    // A rename onto the link itself would turn it into a plain file and leave the target old. The
    // commit must resolve the link and replace the file it points to.
    std::filesystem::create_symlink("real/ferrox", dir.file("ferrox"));
    ino_t before = inode_of(dir.file("real/ferrox"));
    test_context t(dir);
    ASSERT_EQ(set(t.ctx, "ferrox.plc1.port=9"), UCI_OK);
    ASSERT_EQ(commit(t.ctx, "ferrox"), UCI_OK) << t.ctx->error_text;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("ferrox")));
    EXPECT_NE(inode_of(dir.file("real/ferrox")), before);  // a new file renamed into place
    struct stat st {};
    ASSERT_EQ(stat(dir.file("real/ferrox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(dir.read("real/ferrox").find("'9'"), std::string::npos);
    EXPECT_EQ(std::filesystem::directory_iterator(dir.file("real"))->path().filename(), "ferrox");
}

TEST(UciCommit, ImportedNewPackageIsWrittenByTheCommit)
{
    temp_confdir dir;
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(import_text(t.ctx, "config interface 'ppp'\n\toption apn 'a'\nconfig route\n",
                          "network", &p, true),
              UCI_OK);
    // The import counts as a staged change; without one the commit would write nothing and there
    // would be no file to load below.
    ASSERT_EQ(uci_commit(t.ctx, &p, false), UCI_OK) << t.ctx->error_text;
    test_context again(dir);
    uci_package* q = nullptr;
    ASSERT_EQ(uci_load(again.ctx, "network", &q), UCI_OK);
    EXPECT_EQ(option_text(again.ctx, "network", "ppp", "apn"), "a");
    ASSERT_EQ(q->sections.size(), 2u);
    // The section must be written without its generated name, or the reload would take it for a
    // named one.
    EXPECT_TRUE(q->sections[1].anonymous);
}

TEST(UciCommit, FileThatNoLongerParsesIsLeftAlone)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    test_context t(dir);
    ASSERT_EQ(set(t.ctx, "ferrox.plc1.port=9"), UCI_OK);
    // Changed after the context loaded it. The commit reads the file again, cannot parse it, and
    // so has nothing to apply the staged change to.
    dir.write("ferrox", "config\n");
    EXPECT_EQ(commit(t.ctx, "ferrox"), UCI_ERR_PARSE);
    EXPECT_EQ(t.ctx->error_text, dir.file("ferrox") + ":1: 'config' needs a section type");
    EXPECT_EQ(dir.read("ferrox"), "config\n");
    EXPECT_FALSE(uci_lookup_package(t.ctx, "ferrox")->changes.empty());  // still staged
}

TEST(UciCommit, RefusesAPackageThatIsNotLoaded)
{
    temp_confdir dir;
    test_context t(dir);
    uci_package stray;
    uci_package* p = &stray;
    // Overwrite needs nothing from the file, yet a package the context does not hold is refused
    // all the same.
    EXPECT_EQ(uci_commit(t.ctx, &p, true), UCI_ERR_INVAL);
    p = nullptr;
    EXPECT_EQ(uci_commit(t.ctx, &p, true), UCI_ERR_INVAL);
}

// The child loads, changes and commits; 0 when the commit failed as expected and the
// context still holds the staged change.
int failing_commit(const temp_confdir& dir, const std::string& value,
                   const std::string& expected_text)
{
    test_context t(dir);
    // Each step that goes wrong returns a code of its own, 10 to 13, because a number is all that
    // the parent gets back.
    if (set(t.ctx, "ferrox.plc1.port=" + value) != UCI_OK)
        return 10;
    int rc = commit(t.ctx, "ferrox");
    if (rc != UCI_ERR_IO)
        return 11;
    if (t.ctx->error_text.find(expected_text) == std::string::npos) {
        fprintf(stderr, "error_text: %s\n", t.ctx->error_text.c_str());
        return 12;
    }
    uci_package* p = uci_lookup_package(t.ctx, "ferrox");
    return !p->changes.empty() && option_text(t.ctx, "ferrox", "plc1", "port") == value ? 0 : 13;
}

TEST(UciCommit, WriteFailingPartWayLeavesTheOldFileWhole)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    // 256 KiB against a limit of 4 KiB: the write begins and then fails part-way.
    const std::string big(256 * 1024, 'x');
    int rc = in_child([&] {
        // By default this signal ends the process when a file reaches the limit. Ignored, it lets
        // the write fail with EFBIG, which the commit can report.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            4096, 4096
        };  // the temporary file cannot grow past 4 KiB
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 20;
        return failing_commit(dir, big, "cannot write");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dir.read("ferrox"), original);
    EXPECT_EQ(dir.entries(),
              std::vector<std::string>{"ferrox"});  // the partial temporary file is gone
}

TEST(UciCommit, ReadOnlyFolderFailsCleanly)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    int rc = in_child([&] {
        // A read-only bind mount stops root too. Without the right to mount, a folder
        // without write permission does, for a user other than root.
        if (unshare(CLONE_NEWNS) == 0) {
            // The mounts are made private first, so that nothing done here spreads to the rest of
            // the system. The folder is then bound onto itself to become a mount of its own, and
            // made read-only in a second step, since Linux ignores MS_RDONLY while making a bind
            // mount.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(dir.path.c_str(), dir.path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, dir.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) != 0)
                return 30;
        } else {
            const uid_t nobody = 65534;
            // Permission bits do not stop root, so the child hands over the folder and the file
            // and becomes another user. The group is changed first: after setuid the process no
            // longer has the right to do it.
            if (geteuid() == 0 && (chown(dir.path.c_str(), nobody, nobody) != 0 ||
                                   chown(dir.file("ferrox").c_str(), nobody, nobody) != 0 ||
                                   setgid(nobody) != 0 || setuid(nobody) != 0))
                return 77;
            if (chmod(dir.path.c_str(), 0555) != 0)
                return 31;
        }
        return failing_commit(dir, "9", "cannot create a temporary file in " + dir.path);
    });
    // The child's chmod acted on the real folder, so write permission is restored for its files to
    // be removable. The mount needs no undoing, as it goes away with the child's namespace.
    chmod(dir.path.c_str(), 0755);
    if (rc == 77)
        GTEST_SKIP() << "cannot make the folder read-only here (no mount, no other user)";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(dir.read("ferrox"), original);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ferrox"});
}

TEST(UciCommit, ConcurrentCommitsFromManyProcessesLoseNothing)
{
    temp_confdir dir;
    dir.write("ferrox", original);
    constexpr int writers = 6, rounds = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            // Six writers with 25 rounds make 150 commits to one file, each from a context that
            // loads it anew. Every writer sets an option of its own, so a commit that read the
            // file before another's rename and wrote after it would drop the other's value.
            for (int r = 0; r < rounds; ++r) {
                test_context t(dir);
                std::string ref = "ferrox.plc1.w" + std::to_string(w) + "=" + std::to_string(r);
                if (set(t.ctx, ref) != UCI_OK || commit(t.ctx, "ferrox") != UCI_OK)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    test_context check(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(check.ctx, "ferrox", &p), UCI_OK) << check.ctx->error_text;
    // The last round writes 24, so w0 to w5 must all hold 24; a smaller number or a missing option
    // means a commit was lost.
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(option_text(check.ctx, "ferrox", "plc1",
                              std::string("w").append(std::to_string(w)).c_str()),
                  std::to_string(rounds - 1));
    EXPECT_EQ(option_text(check.ctx, "ferrox", "plc1", "name"), "Line 1");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ferrox"});
}

}  // namespace
