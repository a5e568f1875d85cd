// SPDX-License-Identifier: MIT
#pragma once

#include "engine/base/expected.h"

#include <QString>
#include <QStringList>

namespace korvane {

/// `--publish DIR --to s3://BUCKET/PREFIX --endpoint URL [--region R] [--keep N] [--grace DAYS]`.
/// Credentials are never options: they come from the environment only.
struct PublishArgs
{
    QString releaseDir;
    QString bucket;
    QString prefix; // without leading or trailing '/'; may be empty
    QString endpoint; // scheme://host[:port], no path
    QString region = QStringLiteral("us-east-1");
    int keep = 3;
    int graceDays = 14;

    /// Strict: an unknown option, a missing value or a value out of its range is an error, since a
    /// publish that guesses could remove what users still download.
    static expected<PublishArgs, QString> parse(const QStringList &arguments);

    /// The object key of `relative` ("objects/…", "files.json") below the prefix.
    QString keyOf(const QString &relative) const { return prefix.isEmpty() ? relative : prefix + u'/' + relative; }
};

bool isPublishMode(const QStringList &arguments);

/// The text of `--publish --help`.
QString publishHelpText();

} // namespace korvane
