// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "engine/base/byte_sink.h"
#include "engine/base/expected.h"

namespace korvane {

/// The folder where the switch keeps the files it replaced, below the work directory.
QString asideRoot(const QString &workDir);

/// Called after each step of a switch (0: journal written, then one per move); tests end the
/// process there to show that every step can be repeated.
using SwitchStepHook = std::function<void(qsizetype step)>;

/// Switches a staged release in as a whole. Files and unpacked trees are staged beside their
/// destinations while the run goes on; commit() writes a synced journal of every move, runs the
/// moves, syncs their folders, writes the installed record and removes the journal. A kill at any
/// step is completed by the next start (completeInterruptedSwitch): each move tells from what is on
/// disk whether it is done.
class ReleaseSwitch final
{
public:
    explicit ReleaseSwitch(QString workDir, SwitchStepHook hook = {});

    /// The staged file (stagedPathFor(target)) replaces `target`.
    void addFile(const QString &target);
    /// Each top-level member of `stagedTree` replaces the one of the same name in `targetDir`.
    void addTree(const QString &stagedTree, const QString &targetDir);
    /// A file the release lists, switched or not: a tree is merged into a folder holding one.
    void noteListed(const QString &path);
    bool isEmpty() const { return m_moves.isEmpty(); }

    /// Runs the switch; the record `record` makes is in place at `recordPath` once every move is
    /// done. Nothing has changed when the journal cannot be written; the reason is returned. A
    /// record that cannot be written is reported in `recordFailure` and does not fail the switch.
    expected<void, QString> commit(const QString &recordPath, const ByteSource &record,
                                   std::optional<QString> *recordFailure);
    expected<void, QString> commit(const QString &recordPath, QByteArray record, std::optional<QString> *recordFailure);

private:
    struct Pending
    {
        QString from; // empty for a file: the staged name beside `to`
        QString to;
        bool tree = false;
    };

    QString m_workDir;
    SwitchStepHook m_hook;
    QList<Pending> m_moves;
    QSet<QString> m_stagedFiles; // the targets of the files among m_moves: a release of 100,000 files adds as many
    // Every folder that holds a listed file, at any depth: a release of 100,000 files in 1,000
    // folders keeps about 1,000 names instead of 100,000 paths.
    QSet<QString> m_holdingListed;
};

/// Whether the last switch kept what it replaced and the record of that release.
bool canRollBack(const QString &workDir);

/// Switches the release the last switch replaced back in, by the same journal, with its record.
expected<void, QString> rollBack(const QString &workDir, const SwitchStepHook &hook = {});

/// Completes a switch a killed run left. True when there was one; the reason when it cannot be
/// done. A record that cannot be written is reported in `recordFailure` only.
expected<bool, QString> completeInterruptedSwitch(const QString &workDir, std::optional<QString> *recordFailure,
                                                  const SwitchStepHook &hook = {});

} // namespace korvane
