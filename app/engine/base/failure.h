// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace korvane {

/// A returned failure that a caller decides on by its kind; `message` is the text the log and the
/// error dialog show. A failure that no caller tells apart from others is returned as its message
/// alone (`expected<T, QString>`).
struct Failure
{
    enum class Kind {
        LeavesRoot, // a link on the way leads outside the work directory
        NotCreated, // a file in the way, or a folder that cannot be created
    };
    Kind kind;
    QString message;
};

} // namespace korvane
