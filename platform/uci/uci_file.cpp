// The package files: reading, and the commit that replaces a file atomically.
//
// A commit holds an exclusive flock on the config file itself, as libuci does, so that
// commits of this store and of libuci on the router follow one another. A waiter checks
// after the lock that the path still names the file it locked (the one before it may
// have renamed a new file into place) and otherwise locks again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/uci/uci_internal.h"

namespace {

std::string system_error(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

bool read_all(int fd, std::string& text)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return true;
}

struct file_lock {
    int fd = -1;
    bool created = false;  // the file did not exist: we made it empty to lock it
    struct stat st {};
    ~file_lock()
    {
        if (fd >= 0)
            close(fd);
    }
};

// 0, or the errno of the failure.
int lock_config_file(const std::string& path, file_lock& lock)
{
    for (;;) {
        bool created = false;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
            created = fd >= 0;
        }
        if (fd < 0)
            return errno;
        int rc;
        while ((rc = flock(fd, LOCK_EX)) < 0 && errno == EINTR) {
        }
        struct stat held {
        }, now{};
        if (rc < 0 || fstat(fd, &held) < 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            lock.fd = fd;
            lock.created = created;
            lock.st = held;
            return 0;
        }
        close(fd);  // replaced (or removed) while we waited
    }
}

// Writes `text` to a temporary file next to `target`, with the mode and owner of the
// file it replaces, fsyncs it and renames it over `target`. 0 or the errno.
int replace_file(const std::string& target, const std::string& text, const struct stat& old,
                 std::string& what)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "/." + base + ".uci-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        what = "cannot create a temporary file in " + dir;
        return errno;
    }
    if (geteuid() == 0 && (old.st_uid != geteuid() || old.st_gid != getegid()))
        (void)!fchown(fd, old.st_uid, old.st_gid);
    bool ok = fchmod(fd, old.st_mode & 07777) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), target.c_str()) < 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        what = "cannot write " + target;
        return err;
    }
    // The rename is done: after a crash the file is whole, old or new. The folder's fsync
    // makes it the new one; a file system that cannot fsync a folder changes nothing.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

// The content the commit writes: the package as it stands, or the file as it is now
// with the staged changes replayed onto it.
int commit_content(uci_context* ctx, uci_package* p, bool overwrite, const file_lock& lock,
                   uci_package& out)
{
    if (overwrite) {
        out.sections = p->sections;
        return UCI_OK;
    }
    std::string text, error;
    if (!read_all(lock.fd, text))
        return uci_fail(ctx, UCI_ERR_IO, system_error("cannot read " + p->path, errno));
    std::vector<uci_package> parsed;
    if (!uci_parse_text(text, p->path, p->name.c_str(), true, parsed, error))
        return uci_fail(ctx, UCI_ERR_PARSE, error);
    out = std::move(parsed[0]);
    std::vector<uci_change> replay = p->changes;
    for (size_t i = 0; i < replay.size(); ++i) {
        std::string recorded = replay[i].section;
        uci_apply_change(out, replay[i]);   // a change whose section went away is dropped
        if (replay[i].section != recorded)  // an anonymous section renamed: follow it
            for (size_t j = i + 1; j < replay.size(); ++j)
                if (replay[j].section == recorded)
                    replay[j].section = replay[i].section;
    }
    return UCI_OK;
}

}  // namespace

int uci_read_file(const std::string& path, std::string& text, std::string& error)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error = system_error(path, err);
        return err == ENOENT ? UCI_ERR_NOTFOUND : UCI_ERR_IO;
    }
    bool ok = read_all(fd, text);
    int err = errno;
    close(fd);
    if (!ok) {
        error = system_error(path, err);
        return UCI_ERR_IO;
    }
    return UCI_OK;
}

int uci_commit(uci_context* ctx, uci_package** package, bool overwrite)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!package || !uci_owns(ctx, *package))
        return uci_fail(ctx, UCI_ERR_INVAL, "commit of a package that is not loaded");
    uci_package* p = *package;
    if (!overwrite && p->changes.empty())
        return uci_succeed(ctx);

    file_lock lock;
    int err = lock_config_file(p->path, lock);
    if (err)
        return uci_fail(ctx, UCI_ERR_IO, system_error("cannot lock " + p->path, err));
    uci_package result;
    int rc = commit_content(ctx, p, overwrite, lock, result);
    char* real = rc == UCI_OK ? realpath(p->path.c_str(), nullptr) : nullptr;  // a link is followed
    if (rc == UCI_OK && !real)
        rc = uci_fail(ctx, UCI_ERR_IO, system_error("cannot resolve " + p->path, errno));
    std::string target = real ? real : "";
    free(real);
    if (rc == UCI_OK) {
        std::string what;
        err = replace_file(target, uci_export_text(&result), lock.st, what);
        if (err)
            rc = uci_fail(ctx, UCI_ERR_IO, system_error(what, err));
    }
    if (rc != UCI_OK) {
        if (lock.created)
            unlink(p->path.c_str());
        return rc;
    }
    p->sections = std::move(result.sections);
    p->changes.clear();
    p->changed = false;
    return uci_succeed(ctx);
}
