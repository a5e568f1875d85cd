// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <utility>

#include <unistd.h>

namespace korvane {

/// Owns a POSIX file descriptor; closes it unless release() handed it on or close() already did.
class UniqueFd final
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { close(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    /// Hands the descriptor on; it is no longer closed here.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    /// Closes now and reports whether close() succeeded (errno tells why not).
    bool close()
    {
        if (m_fd < 0)
            return true;
        return ::close(std::exchange(m_fd, -1)) == 0;
    }

private:
    int m_fd = -1;
};

/// Writes all of `length` bytes at `data` to `fd`, again after an interruption; 0, or the error
/// number when the file system refused.
int writeAll(int fd, const char *data, std::size_t length);

} // namespace korvane
