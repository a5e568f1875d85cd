// SPDX-License-Identifier: MIT
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include "entry.h"
#include "http_client.h"
#include "scripted_https_server.h"
#include "tls_context.h"

using namespace korvane;
using namespace korvane::test;

class TestStartup final : public QObject
{
    Q_OBJECT

private slots:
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
        QCOMPARE(addStartupCertificates(context), QString()); // the program's own resources
        QCOMPARE(context.addedCount(), 4);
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
        QCOMPARE(addStartupCertificates(context, assets.path()),
                 QStringLiteral("Unable to load asset: \"assets/trusted-certs/SectigoRSADomainValidationSecureServerCA.crt\" "
                                "(No such file or directory)"));
        QCOMPARE(context.addedCount(), 1); // the ones after the missing asset are never added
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
        const QString error = context.addTrustedCertificates(source.readAll());
        QCOMPARE(context.addedCount(), added);
        QCOMPARE(error.isEmpty(), added > 0);
    }

    void trustComesFromTheContext()
    {
        // The same server is rejected by a context without the test CA and accepted by one with it,
        // whether the CA arrives as PEM or DER.
        ScriptedHttpsServer server;
        server.route(QStringLiteral("/x"), Reply::json("ok", "text/plain"));
        const auto plain = std::make_shared<TlsContext>();
        // Transfers block, so they run on a worker while this thread's event loop serves them.
        const auto fetch = [&server](const std::shared_ptr<TlsContext> &context) {
            QFuture<HttpResponse> pending = QtConcurrent::run([context, url = server.url(QStringLiteral("/x"))] {
                return HttpClient(context).get(url);
            });
            while (!pending.isFinished())
                QTest::qWait(5);
            return pending.result();
        };
        QVERIFY(fetch(plain).error.startsWith(QStringLiteral("HandshakeException: ")));

        QFile der(ScriptedHttpsServer::pkiPath(QStringLiteral("ca.der")));
        QVERIFY(der.open(QIODevice::ReadOnly));
        const auto trusting = std::make_shared<TlsContext>();
        QCOMPARE(trusting->addTrustedCertificates(der.readAll()), QString());
        const HttpResponse accepted = fetch(trusting);
        QCOMPARE(accepted.error, QString());
        QCOMPARE(accepted.body, QByteArray("ok"));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
