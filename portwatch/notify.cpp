#include "portwatch/notify.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/log.h"
#include "portwatch/defaults.h"

namespace pw {

namespace {

constexpr int kNotifyAction = 5;  // "interface is available" in the manager's protocol

// Starts the client and waits for it. -1 when it could not be started (exec failure is
// reported back through a close-on-exec pipe), else its status as described in the header.
int run_client(const char* path, char* const argv[])
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        close(pipefd[0]);
        execv(path, argv);
        int err = errno;
        ssize_t ignored = write(pipefd[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    // The parent must drop its write end first: a successful exec closes the child's copy, and
    // read then returns 0 instead of blocking.
    close(pipefd[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Bytes in the pipe mean that exec failed. Exit statuses lie in 0 to 255, so -1 stays
    // distinct.
    if (n > 0 || w < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string notify_proto_json(const char* interface_name)
{
    json_object* obj = json_object_new_object();
    json_object_object_add(obj, "action", json_object_new_int(kNotifyAction));
    json_object_object_add(obj, "available", json_object_new_boolean(1));
    json_object_object_add(obj, "interface", json_object_new_string(interface_name));
    // The text belongs to obj, so it is copied before json_object_put frees the object and the
    // values added to it.
    std::string text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    json_object_put(obj);
    return text;
}

int proto_set_aviable_with(const char* ubus_path, const char* interface_name)
{
    std::string json = notify_proto_json(interface_name);
    const char* argv[] = {
        "ubus",         "-t",         kUbusTimeoutSec, "call", "network.interface",
        "notify_proto", json.c_str(), nullptr};
    int rc = run_client(ubus_path, const_cast<char* const*>(argv));
    if (rc == -1)
        ULOG_CRIT("Failed to connect to ubusp\n");
    return rc;
}

int proto_set_aviable(const char* interface_name)
{
    return proto_set_aviable_with(kUbusPath, interface_name);
}

}  // namespace pw
