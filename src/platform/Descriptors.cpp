/*
 * Creates pipes and socket pairs with close-on-exec set, in one step by flag on Linux and by fcntl
 * on both ends elsewhere.
 */
#include "platform/Descriptors.h"

#include <QtGlobal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
#ifndef Q_OS_LINUX
bool closeOnExec(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            // After a failed fcntl both ends are closed and set to -1, so the caller holds nothing
            // open.
            fds[0] = fds[1] = -1;
            return false;
        }
    }
    return true;
}
#endif
} // namespace

bool closeOnExecPipe(int fds[2])
{
#ifdef Q_OS_LINUX
    return ::pipe2(fds, O_CLOEXEC) == 0;
#else
    return ::pipe(fds) == 0 && closeOnExec(fds);
#endif
}

bool closeOnExecSocketPair(int fds[2])
{
#ifdef Q_OS_LINUX
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 && closeOnExec(fds);
#endif
}
