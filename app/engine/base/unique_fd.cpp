// SPDX-License-Identifier: MIT
#include "engine/base/unique_fd.h"

#include <cerrno>

namespace korvane {

int writeAll(int fd, const char *data, std::size_t length)
{
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop goes on after them: a 10-byte write
    // that takes 6 tries the last 4 next.
    while (done < length) {
        const ssize_t written = ::write(fd, data + done, length - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += std::size_t(written);
    }
    return 0;
}

} // namespace korvane
