#include "platform/epoll_set.h"

#include <cerrno>
#include <system_error>

namespace vexa {
namespace {

// `first`, and when the kernel answers `retryOn`, `second`: an ADD of a descriptor already in
// the set becomes a MOD, a MOD of one not in it an ADD.
bool EitherOp(int epollFd, int fd, const epoll_event& event, int first, int retryOn, int second) {
    epoll_event copy = event;
    if (::epoll_ctl(epollFd, first, fd, &copy) == 0) {
        return true;
    }
    if (errno != retryOn) {
        return false;
    }
    copy = event;
    return ::epoll_ctl(epollFd, second, fd, &copy) == 0;
}

} // namespace

bool EpollWatch(int epollFd, int fd, const epoll_event& event) {
    return EitherOp(epollFd, fd, event, EPOLL_CTL_ADD, EEXIST, EPOLL_CTL_MOD);
}

bool EpollChange(int epollFd, int fd, const epoll_event& event) {
    return EitherOp(epollFd, fd, event, EPOLL_CTL_MOD, ENOENT, EPOLL_CTL_ADD);
}

bool EpollForget(int epollFd, int fd) {
    if (::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) == 0) {
        return true;
    }
    return errno == ENOENT || errno == EBADF;
}

void EpollWatchOrThrow(int epollFd, int fd, const epoll_event& event, const char* what) {
    if (!EpollWatch(epollFd, fd, event)) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

} // namespace vexa
