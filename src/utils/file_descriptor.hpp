#pragma once

// An owned POSIX file descriptor, closed when its owner goes.
#ifndef _WIN32
#include <unistd.h>

#include "utils/owner.hpp"

namespace agente {

inline void close_descriptor(int fd) {
    ::close(fd);
}
using FileDescriptor = Owner<int, close_descriptor, -1>;

}  // namespace agente
#endif
