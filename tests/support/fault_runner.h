// SPDX-License-Identifier: MIT
// The fault tables' runner: each row spoils one thing (a server answer, the manifest, a path, an
// archive, a tool), and the run must end in exactly the failure the row names, leaving the installed
// release as it was. Also the setups the tables share.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "support/scripted_https_server.h"
#include "support/update_run_fixture.h"
#include "support/zip_writer.h"

namespace korvane::test {

/// The fault tables' common content: "app.bin" installed, a 20-byte new version served.
inline const QByteArray kInstalled = "installed version 1";
inline const QByteArray kFresh = "new content 20 bytes";

/// What a row starts from.
enum class FaultScene {
    /// "app.bin" installed and its new version served.
    Installed,
    /// Also a second installed file, the launcher and a file outside the work directory: nothing
    /// in the work directory but a refused archive and a part kept for resuming may change, and
    /// nothing outside it.
    Guarded,
};

/// What a failed run leaves of the download it broke off.
enum class Part {
    None,
    KeptForResuming, // a transport failure keeps what arrived, with its resume record
};

/// The columns of a fault table.
void faultColumns();

/// A row: `setup` spoils the scene, `expected` is the failure's text ("{work}", "{url}" for the
/// scripted server and "{manifest}" for the manifest's address are filled in; "re:" marks a
/// pattern), `downloadFailure` says it is reported as the failure of app.bin's download, and
/// `check` (or nothing) checks more after the run.
void faultRow(const char *name, const Setup &setup, const QString &expected, bool downloadFailure = false,
              const Setup &check = {});
void faultRow(const char *name, const Setup &setup, const QString &expected, bool downloadFailure, Part part);

/// Runs the current row of a fault table: exactly one failure, reported in the dialog, the last
/// status and the log; the installed copy untouched and no partial download left behind unless the
/// row keeps it; nothing outside the work directory changed.
void runFaultRow(FaultScene scene);

/// `expected` with "{work}", "{url}" (the scripted server) and "{manifest}" (the manifest's
/// address) filled in for `f`; in a pattern ("re:") the values stand for themselves.
QString filledIn(QString expected, const Fixture &f);

/// Empty when `actual` is `expected`, or is matched by the pattern after "re:"; else a message
/// naming both.
QString mismatch(const QString &actual, const QString &expected);

/// An expected failure text whose middle is another program's or library's wording: ours is
/// matched exactly, theirs by `pattern`. Placeholders stay usable in our parts.
QString oursAround(const QString &before, const QString &pattern, const QString &after = QString());

/// A manifest with one linux entry written field by field, so a row can break any of them; `url`
/// defaults to the scripted server's /files/app.bin.
QByteArray entryFields(Fixture &f, const QString &name, const QString &path, qint64 size, const QString &digest,
                       const QString &url = QString());
Setup manifestWith(const QString &name, const QString &path, qint64 size, const QString &digest,
                   const QString &url = QString());

/// Lists the 20 fresh bytes as the only linux entry, under `name` in `path`, at `url` (the scripted
/// server's /files/app.bin unless given), with or without their digest.
void listFresh(Fixture &f, const QString &name, const QString &path, const QString &url = QString(),
               bool withDigest = true);

/// Serves `members` zipped as runtime.zip, the only linux entry.
Setup archiveRelease(const QList<ZipMember> &members);

Setup routed(const QString &path, const Reply &reply);
/// `reply` in place of app.bin's download.
Setup served(const Reply &reply);
Setup manifestReply(const QByteArray &body, const char *contentType = "application/json", int status = 200);
Reply withMode(Reply reply, Reply::Mode mode, const QList<QPair<QByteArray, QByteArray>> &headers = {});
Setup both(const Setup &first, const Setup &second);

/// The manifest of a run served by a server whose certificate the client must refuse.
Setup untrustedServer(const QString &certificate);

} // namespace korvane::test

Q_DECLARE_METATYPE(korvane::test::Part)
