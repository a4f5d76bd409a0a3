// Putting descriptors into an epoll set and taking them out, with the kernel's answer
// checked: a descriptor the kernel would not add is never taken for one that is watched
// (nothing would ever serve it), and a set that cannot even hold its wake descriptor is not
// used at all.
#pragma once

#include <sys/epoll.h>

namespace vexa {

// Adds fd with `event`, or changes the events of an fd already in the set. False, with
// errno from the kernel, when it is not in the set with these events afterwards (ENOMEM,
// ENOSPC at the user's watch limit, EPERM for a descriptor that cannot be polled, EBADF).
bool EpollWatch(int epollFd, int fd, const epoll_event& event);
// Changes the events of an fd in the set, adding it when it is not there. False as above.
bool EpollChange(int epollFd, int fd, const epoll_event& event);
// Takes fd out of the set. True when it is not in the set afterwards: also when it was not
// there (ENOENT) or is closed already (EBADF; closing took it out). False only for a set
// that is no epoll descriptor.
bool EpollForget(int epollFd, int fd);
// For a set being made: adds fd or throws std::system_error naming `what`.
void EpollWatchOrThrow(int epollFd, int fd, const epoll_event& event, const char* what);

} // namespace vexa
