// SPDX-License-Identifier: MIT
#include <cerrno>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "engine/base/workers.h"
#include "engine/net/http_client.h"
#include "engine/net/tls_context.h"
#include "entry/entry.h"
#include "entry/single_instance.h"
#include "entry/update_session.h"
#include "support/scripted_https_server.h"
#include "support/stranger_listener.h"
#include "support/test_trust.h"
#include "support/update_run_fixture.h"

using namespace korvane;
using namespace korvane::test;

namespace {

/// The subjects of the certificates `context` puts into a fresh OpenSSL context's store: what the
/// transfers will trust beyond the platform's roots.
QStringList trustedSubjects(const TlsContext &context)
{
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ssl(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!ssl)
        return {QStringLiteral("no SSL_CTX")};
    context.applyTo(ssl.get());
    QStringList subjects;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ssl.get()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509 *certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            char name[512];
            subjects.append(
                QString::fromUtf8(X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name)));
        }
    }
    return subjects;
}

/// The run's settings for the fixture's server and work directory, as the program makes them.
UpdateRunConfig sessionConfig(const Fixture &f)
{
    UpdateRunConfig config;
    config.manifestUrl = f.server.url(QStringLiteral("/files.json"));
    config.osLabel = QStringLiteral("linux");
    config.workDirLookup = [work = f.work()] { return std::optional<QString>(work); };
    config.finishPause = std::chrono::milliseconds(0);
    return config;
}

} // namespace

class TestStartup final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(trustScriptedServer()); }

    void modeSelection_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("generator");
        QTest::newRow("empty list") << QStringList{} << false;
        QTest::newRow("--generate alone") << QStringList{"--generate"} << true;
        QTest::newRow("-g among options") << QStringList{"--os", "linux", "-g", "--run", "x"} << true;
        QTest::newRow("-g last") << QStringList{"--ignore", "*.log", "-g"} << true;
        QTest::newRow("longer element") << QStringList{"--generated", "-gx"} << false;
        QTest::newRow("abbreviation") << QStringList{"--gen"} << false;
        QTest::newRow("other case") << QStringList{"--GENERATE", "-G"} << false;
        QTest::newRow("as a joined value") << QStringList{"--os=-g"} << false;
    }

    void modeSelection()
    {
        QFETCH(QStringList, arguments);
        QTEST(isGeneratorMode(arguments), "generator");
    }

    void bundledAssetsAreCertificates()
    {
        TlsContext context;
        const korvane::expected<void, QString> added = addStartupCertificates(context); // the program's own resources
        QVERIFY2(added, added ? "" : qPrintable(added.error()));
        QCOMPARE(int(trustedSubjects(context).size()), 4);
    }

    void missingAssetStopsStartup()
    {
        QTemporaryDir assets;
        const QString dir = assets.path() + QStringLiteral("/assets/trusted-certs");
        QVERIFY(QDir().mkpath(dir));
        for (const QString &name : certificateAssetNames())
            QVERIFY(QFile::copy(QStringLiteral(":/") + name, assets.path() + u'/' + name));
        QFile::remove(assets.path() + u'/' + certificateAssetNames().at(1));

        TlsContext context;
        const korvane::expected<void, QString> added = addStartupCertificates(context, assets.path());
        QVERIFY(!added);
        // Ours up to the parenthesis; what is inside is Qt's wording of the file error.
        static const QRegularExpression expected(
            QStringLiteral("^Unable to load asset: "
                           "\"assets/trusted-certs/SectigoRSADomainValidationSecureServerCA\\.crt\" \\(.+\\)$"));
        QVERIFY2(expected.match(added.error()).hasMatch(), qPrintable(added.error()));
        QCOMPARE(int(trustedSubjects(context).size()), 1); // the ones after the missing asset are never added
    }

    void acceptedEncodings_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("added");
        QTest::newRow("PEM") << "ca.pem" << 1;
        QTest::newRow("DER") << "ca.der" << 1;
        QTest::newRow("a key is not a certificate") << "ca.key" << 0;
    }

    void acceptedEncodings()
    {
        QFETCH(QString, file);
        QFETCH(int, added);
        QFile source(ScriptedHttpsServer::pkiPath(file));
        QVERIFY(source.open(QIODevice::ReadOnly));
        TlsContext context;
        const korvane::expected<void, QString> result = context.addTrustedCertificates(source.readAll());
        QCOMPARE(int(trustedSubjects(context).size()), added);
        QCOMPARE(result.has_value(), added > 0);
    }

    void trustComesFromTheContext()
    {
        // The same server is rejected by a context without the test CA and accepted by one with it,
        // whether the CA arrives as PEM or DER.
        ScriptedHttpsServer server;
        server.route(QStringLiteral("/x"), Reply::json("ok", "text/plain"));
        const auto plain = std::make_shared<TlsContext>();
        // Transfers block, so they run on a worker (as the run does) while this thread's event loop serves them.
        const auto fetch = [&server](const std::shared_ptr<TlsContext> &context) {
            return runOnWorkers(
                [context, url = server.url(QStringLiteral("/x"))] { return HttpClient(context).get(url); });
        };
        QFuture<korvane::expected<HttpResponse, TransferFailure>> pending = fetch(plain);
        QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 30000);
        const auto rejected = pending.result();
        QVERIFY(!rejected);
        QVERIFY2(rejected.error().description.startsWith(QStringLiteral("HandshakeException: ")),
                 qPrintable(rejected.error().description));

        QFile der(ScriptedHttpsServer::pkiPath(QStringLiteral("ca.der")));
        QVERIFY(der.open(QIODevice::ReadOnly));
        const auto trusting = std::make_shared<TlsContext>();
        QVERIFY(trusting->addTrustedCertificates(der.readAll()));
        pending = fetch(trusting);
        QTRY_VERIFY_WITH_TIMEOUT(pending.isFinished(), 30000);
        const auto accepted = pending.result();
        QVERIFY2(accepted, accepted ? "" : qPrintable(accepted.error().description));
        QCOMPARE(accepted->body, QByteArray("ok"));
    }

    void sessionEndsTheProgram_data()
    {
        QTest::addColumn<bool>("served"); // the manifest is there: the run starts the application
        QTest::addColumn<bool>("windowCloses"); // while the first file downloads
        QTest::addColumn<QList<int>>("exitCodes");
        QTest::newRow("run launches while the window shows it") << true << false << QList<int>{0};
        QTest::newRow("run launches after the window closed") << true << true << QList<int>{};
        QTest::newRow("run fails") << false << false << QList<int>{};
    }

    // The program ends with 0 only once the run started the application while its window still
    // showed it; a failure leaves the window (and its dialog) to the user.
    void sessionEndsTheProgram()
    {
        QFETCH(bool, served);
        QFETCH(bool, windowCloses);
        QFETCH(QList<int>, exitCodes);
        Fixture f;
        if (served)
            f.serve({{QStringLiteral("a.bin"), QString(), QByteArray(100000, 'a')}});
        installLauncherStub(f.work());
        UpdateSession session(sessionConfig(f));
        QList<int> exits;
        connect(&session, &UpdateSession::finished, &session, [&exits](int code) { exits.append(code); });
        f.view->onStatus = [&](const QString &message) {
            if (windowCloses && message == u"İndiriliyor: a.bin") {
                f.view->attached = false;
                session.closeLog();
            }
        };
        session.start(f.view.data());
        session.start(f.view.data()); // once only: one session in the log
        QTRY_VERIFY_WITH_TIMEOUT(!session.isRunning(), 30000);
        QCOMPARE(exits, exitCodes);
        if (served)
            QTRY_VERIFY(QFile::exists(f.workFile(kLauncher + u".args")));
        const QString log = QString::fromUtf8(readFile(f.workFile(QStringLiteral("updater.log"))));
        QCOMPARE(log.count(QStringLiteral("Session: ")), 1);
        // Closed with the window: nothing after the line it was closed at.
        if (windowCloses)
            QVERIFY2(log.trimmed().endsWith(QStringLiteral("İndiriliyor: a.bin")), qPrintable(log.right(300)));
    }

    // The lock taken at start is the run's: it is not taken again, and it stays held until the
    // session ends, also once the run is over (a second start finds the window, not a free folder).
    void sessionRunsUnderTheLockTakenAtStart()
    {
        Fixture f;
        f.serve({{QStringLiteral("a.bin"), QString(), "a"}});
        installLauncherStub(f.work());
        WorkDirLockAttempt taken = WorkDirLock::tryAcquire(f.work());
        QVERIFY(taken);
        auto session = std::make_unique<UpdateSession>(sessionConfig(f), std::move(taken));
        QList<int> exits;
        connect(session.get(), &UpdateSession::finished, session.get(), [&exits](int code) { exits.append(code); });
        session->start(f.view.data());
        QTRY_VERIFY_WITH_TIMEOUT(!session->isRunning(), 30000);
        QCOMPARE(exits, QList<int>{0});
        QCOMPARE(f.view->dialogs, QStringList());
        QCOMPARE(readFile(f.workFile(QStringLiteral("a.bin"))), QByteArray("a"));
        const WorkDirLockAttempt meanwhile = WorkDirLock::tryAcquire(f.work());
        QVERIFY(!meanwhile && meanwhile.error().kind == LockRefusal::Kind::HeldElsewhere);
        session.reset();
        QVERIFY(WorkDirLock::tryAcquire(f.work()));
    }

#ifdef Q_OS_UNIX
    // The handler that forwards termination signals leaves errno as it found it, also once the pipe
    // is full and its write fails: the signal may land between a failed call and its errno check.
    void signalForwardingKeepsErrno()
    {
        QObject context;
        int forwarded = 0;
        watchTerminationSignals(&context, [&forwarded](int) { ++forwarded; });
        // More signals than the pipe holds while nobody reads it (64 KiB on Linux).
        constexpr int kSignals = 256 * 1024;
        for (int i = 0; i < kSignals; ++i) {
            errno = ERANGE;
            ::raise(SIGHUP);
            if (errno != ERANGE)
                QFAIL(qPrintable(QStringLiteral("errno %1 after signal %2").arg(errno).arg(i)));
        }
        QTRY_VERIFY(forwarded > 0);
    }
#endif

    void secondStartReachesOnlyThisUsersUpdater_data()
    {
        QTest::addColumn<QString>("listener");
        QTest::addColumn<bool>("reached");
        QTest::newRow("this user's updater") << "updater" << true;
        QTest::newRow("this user's listener answering garbage") << "garbage" << false;
        QTest::newRow("this user's listener answering nothing") << "silent" << false;
        QTest::newRow("another user's listener answering as the updater does") << "stranger" << false;
    }

    // Only this user's updater counts as running: a listener of another user (on a name in a
    // shared temporary folder) or one that does not answer as the updater does would otherwise
    // make a second start exit having done nothing.
    void secondStartReachesOnlyThisUsersUpdater()
    {
        QFETCH(QString, listener);
        QFETCH(bool, reached);
        QTemporaryDir sockets; // the socket's folder, open to the other user
        QVERIFY(QFile::setPermissions(sockets.path(), QFileDevice::Permissions(0x7777)));
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(sockets.path()));
        const auto restore = qScopeGuard([oldTmp] { qputenv("TMPDIR", oldTmp); });
        const QString workDir = sockets.path() + QStringLiteral("/work");
        const QString name = SingleInstance::serverName(workDir);

        int activated = 0;
        std::unique_ptr<SingleInstance> updater;
        QLocalServer other;
        std::unique_ptr<QProcess> stranger;
        if (listener == u"updater") {
            updater = std::make_unique<SingleInstance>(workDir, [&activated] { ++activated; });
        } else if (listener == u"stranger") {
            stranger = listenAsAnotherUser(sockets.path() + u'/' + name, "korvane-updater");
            if (!stranger)
                QSKIP("needs root, to listen as another user");
        } else {
            QVERIFY(other.listen(name));
            const bool answers = listener == u"garbage";
            connect(&other, &QLocalServer::newConnection, &other, [&other, answers] {
                while (QLocalSocket *socket = other.nextPendingConnection()) {
                    if (answers)
                        connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->write("garbage\n"); });
                }
            });
        }
        // The asking side blocks: it runs on a worker while this thread's loop serves the listener.
        QFuture<bool> answering = runOnWorkers([workDir] { return SingleInstance::isAnswering(workDir); });
        QTRY_VERIFY_WITH_TIMEOUT(answering.isFinished(), 30000);
        QCOMPARE(answering.result(), reached);
        QFuture<bool> activating = runOnWorkers([workDir] { return SingleInstance::activateRunning(workDir); });
        QTRY_VERIFY_WITH_TIMEOUT(activating.isFinished(), 30000);
        QCOMPARE(activating.result(), reached);
        QTRY_COMPARE(activated, reached ? 1 : 0);
        if (stranger) {
            stranger->kill();
            stranger->waitForFinished();
        }
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
