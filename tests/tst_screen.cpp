// SPDX-License-Identifier: MIT
#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include "error_dialog.h"
#include "glitch_text.h"
#include "home_screen.h"
#include "home_screen_state.h"
#include "http_client.h"
#include "link_strip.h"
#include "logo_card.h"
#include "my_app.h"
#include "progress_bars.h"
#include "scripted_https_server.h"
#include "session_log.h"
#include "tls_context.h"
#include "velmorant_theme.h"

using namespace korvane;
using namespace korvane::test;

namespace {

/// A screen on a stepped clock: frames happen only when the test calls frame().
struct SteppedScreen
{
    explicit SteppedScreen(HomeScreenOptions options = {})
    {
        options.time = [this] { return now; };
        options.startClock = false;
        options.seed = 7;
        options.openUrl = [this](const QUrl &url) { opened.append(url); };
        options.exitProcess = [this](int code) { exitCodes.append(code); };
        window = std::make_unique<QWidget>();
        window->resize(720, 760);
        screen = new HomeScreen(std::move(options), window.get());
        screen->resize(window->size());
        // No update run here: these tests look at the screen alone (and must not reach the network).
        screen->state()->setStartUpdate([] {});
        window->show();
    }

    /// Advances the clock to `t` in frame steps, painting each frame.
    void runTo(qint64 t, qint64 step = 16)
    {
        while (now < t) {
            now = std::min(t, now + step);
            frame();
        }
    }

    void frame()
    {
        screen->frame();
        screen->logo()->repaint();
        QCoreApplication::processEvents();
    }

    qint64 now = 0;
    std::unique_ptr<QWidget> window;
    HomeScreen *screen = nullptr;
    QList<QUrl> opened;
    QList<int> exitCodes;
};

bool near(QColor actual, QRgb expected, int tolerance = 3)
{
    const QColor e = QColor::fromRgba(expected);
    return std::abs(actual.red() - e.red()) <= tolerance && std::abs(actual.green() - e.green()) <= tolerance
        && std::abs(actual.blue() - e.blue()) <= tolerance;
}

} // namespace

class TestScreen final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCOMPARE(VelmorantTheme::loadBundledFonts(), 8);
        MyApp::installTheme();
    }

    void backgroundBody()
    {
        std::unique_ptr<QWidget> body(VelmorantTheme().getBody(new QWidget));
        body->resize(300, 400);
        const QImage image = body->grab().toImage();
        QVERIFY(near(image.pixelColor(150, 0), 0xFF222222));
        QVERIFY(near(image.pixelColor(150, 399), 0xFF111111));
        QVERIFY(near(image.pixelColor(5, 200), 0xFF1A1A1A, 12)); // no margin shows through
    }

    void scanBand_data()
    {
        QTest::addColumn<double>("position");
        QTest::addColumn<double>("top");
        QTest::addColumn<double>("bottom");
        QTest::newRow("middle") << 0.0 << 84.5 << 112.5;
        QTest::newRow("top edge") << -1.0 << -14.0 << 14.0;
        QTest::newRow("bottom edge") << 1.0 << 183.0 << 211.0;
    }

    void scanBand()
    {
        QFETCH(double, position);
        const ScanBand band = scanBandFor(position, 197);
        QTEST(double(band.top), "top");
        QTEST(double(band.bottom), "bottom");
    }

    void scanBandPixels()
    {
        QImage image(317, 197, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        ScanLinePainter(0.0).paint(painter, image.size());
        painter.end();
        QCOMPARE(image.pixelColor(100, 80).alpha(), 0);     // above the band
        QVERIFY(std::abs(image.pixelColor(100, 98).alpha() - 0x44) <= 3); // its centre line
        QCOMPARE(image.pixelColor(100, 115).alpha(), 0);    // below it
        QVERIFY(!ScanLinePainter(0.25).shouldRepaint(ScanLinePainter(0.25)));
        QVERIFY(ScanLinePainter(0.25).shouldRepaint(ScanLinePainter(0.26)));
    }

    void progressTexts_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("overall");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("shimmer");
        QTest::addColumn<int>("colors");
        QTest::newRow("0.0") << 0.0 << "0%" << "Dosya İndirme: 0.00%" << false << 2;
        QTest::newRow("0.01") << 0.01 << "1%" << "Dosya İndirme: 1.00%" << false << 2;
        QTest::newRow("0.02") << 0.02 << "2%" << "Dosya İndirme: 2.00%" << true << 2;
        QTest::newRow("0.29 truncates") << 0.29 << "28%" << "Dosya İndirme: 29.00%" << true << 2;
        QTest::newRow("0.45") << 0.45 << "45%" << "Dosya İndirme: 45.00%" << true << 2;
        QTest::newRow("0.4537") << 0.4537 << "45%" << "Dosya İndirme: 45.37%" << true << 2;
        QTest::newRow("0.9 two colours") << 0.9 << "90%" << "Dosya İndirme: 90.00%" << true << 2;
        QTest::newRow("0.92 turns green") << 0.92 << "92%" << "Dosya İndirme: 92.00%" << true << 3;
        QTest::newRow("0.99") << 0.99 << "99%" << "Dosya İndirme: 99.00%" << false << 3;
        QTest::newRow("1.0") << 1.0 << "100%" << "Dosya İndirme: 100.00%" << false << 3;
        QTest::newRow("1.2") << 1.2 << "120%" << "Dosya İndirme: 120.00%" << false << 3;
    }

    void progressTexts()
    {
        QFETCH(double, progress);
        QTEST(overallPercentText(progress), "overall");
        QTEST(filePercentText(progress), "file");
        QTEST(shimmerVisible(progress), "shimmer");
        QTEST(int(fillColors(progress).size()), "colors");
        QCOMPARE(fillWidth(progress, 480), std::clamp(progress, 0.0, 1.0) * 480);
    }

    void fileBarRule_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("shown");
        QTest::newRow("half") << 0.5 << 0.5;
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("exactly one") << 1.0 << 0.0;
        QTest::newRow("above one") << 1.5 << 0.0;
        QTest::newRow("negative") << -0.2 << 0.0;
    }

    void fileBarRule()
    {
        QFETCH(double, value);
        SteppedScreen s;
        s.screen->state()->setFileProgress(value);
        s.frame();
        QTEST(s.screen->fileBar()->progress(), "shown");
    }

    void overallFillPixels()
    {
        OverallProgressBar bar;
        bar.resize(480 + 2 * OverallProgressBar::glowMargin, bar.sizeHint().height());
        bar.setValues(0.5, 0.0);
        const QImage image = bar.grab().toImage();
        const int y = bar.height() - OverallProgressBar::glowMargin - 3;
        const int x0 = OverallProgressBar::glowMargin;
        QVERIFY(near(image.pixelColor(x0 + 200, y), 0xFF00D4EC, 24)); // inside the cyan fill
        QVERIFY(near(image.pixelColor(x0 + 300, y), 0xFF252C3D, 16)); // the track beyond 240
    }

    void logoFallback()
    {
        SteppedScreen s;
        LogoCard card(s.screen->state(), {QStringLiteral(":/missing.png"), LogoCard::defaultAssets()[1]});
        QVERIFY(card.image(0).isNull());
        QVERIFY(!card.image(1).isNull());
        s.runTo(1300); // fully faded in, index 0: the fallback shows
        const QImage image = card.grab().toImage();
        int cyanPixels = 0;
        const int o = LogoCard::overflow;
        for (int y = o + 40; y < o + 220; ++y)
            for (int x = o + 40; x < o + 280; ++x)
                cyanPixels += near(image.pixelColor(x, y), colors::accentCyan, 40) ? 1 : 0;
        QVERIFY2(cyanPixels > 200, qPrintable(QString::number(cyanPixels)));
    }

    void fadeScaleAndLogoSwap()
    {
        SteppedScreen s;
        HomeScreenState *state = s.screen->state();
        QCOMPARE(state->logoOpacity(), 0.0);
        QCOMPARE(state->logoScale(), 0.78);
        double peak = 0;
        for (qint64 t = 16; t <= 1200; t += 8) {
            s.now = t;
            state->tick();
            peak = std::max(peak, state->logoScale());
        }
        QVERIFY(peak > 1.0 && peak < 1.03); // the ease-out-back overshoot
        QCOMPARE(state->logoOpacity(), 1.0);
        QCOMPARE(state->logoScale(), 1.0);
        s.runTo(5199, 100);
        QCOMPARE(state->logoIndex(), 0);
        s.runTo(5200);
        QCOMPARE(state->logoIndex(), 1);
        s.runTo(9200, 100);
        QCOMPARE(state->logoIndex(), 0);
    }

    void runStartsOnceAfterFadeIn()
    {
        SteppedScreen s;
        int starts = 0;
        s.screen->state()->setStartUpdate([&starts] { ++starts; });
        QCOMPARE(s.screen->statusLine()->text(), QStringLiteral("Başlatılıyor..."));
        s.runTo(1199);
        QCoreApplication::processEvents();
        QCOMPARE(starts, 0);
        s.runTo(1200);
        QCoreApplication::processEvents();
        QCOMPARE(starts, 1);
        s.runTo(3000);
        QCOMPARE(starts, 1);
        QCOMPARE(s.screen->statusLine()->text(), QStringLiteral("Başlatılıyor...")); // until the run reports
    }

    void scrambleKeepsSpaces_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces only") << "    ";
        QTest::newRow("turkish and symbols") << "↓ Çalıştırılabilir dosya: ş.jar ✓";
    }

    void scrambleKeepsSpaces()
    {
        QFETCH(QString, message);
        std::mt19937 random(1);
        for (int i = 0; i < 50; ++i) {
            const QString scrambled = GlitchEffects::scramble(message, random);
            QCOMPARE(scrambled.size(), message.size());
            for (qsizetype k = 0; k < message.size(); ++k) {
                if (message[k] == u' ')
                    QCOMPARE(scrambled[k], QChar(u' '));
                else
                    QVERIFY(scrambled[k] == message[k] || GlitchEffects::alphabet().contains(scrambled[k]));
            }
        }
    }

    void newestStatusWins()
    {
        SteppedScreen s;
        s.runTo(2000);
        HomeScreenState *state = s.screen->state();
        const QString first = QStringLiteral("Yapılandırma alınıyor...");
        const QString second = QStringLiteral("Yapılandırma yüklendi.");
        state->setStatus(first, 0.05);
        QCOMPARE(state->progress(), 0.05);                       // at once
        QCOMPARE(state->statusText(), QStringLiteral("Başlatılıyor...")); // the glitch writes later
        QStringList seen;
        const auto stepTo = [&](qint64 t) {
            for (qint64 at = s.now + 2; at <= t; at += 2) {
                s.now = at;
                state->tick();
                if (seen.isEmpty() || seen.last() != state->statusText())
                    seen.append(state->statusText());
            }
        };
        stepTo(2100);
        state->setStatus(second, 0.1);
        stepTo(2260);
        QCOMPARE(state->statusText(), first); // the first message, briefly, from 252 ms
        stepTo(2351);
        QVERIFY(state->statusText() != second);
        stepTo(2352);
        QCOMPARE(state->statusText(), second); // from 352 ms the second message stays
        stepTo(3000);
        QCOMPARE(state->statusText(), second);
        // Five scrambles of each are shown; none of them moves a space.
        for (const QString &text : seen) {
            if (text.size() == first.size())
                QCOMPARE(text.indexOf(u' '), first.indexOf(u' '));
        }
        QVERIFY(seen.size() >= 8);
    }

    void logLineAndFolder()
    {
        SteppedScreen s;
        QVERIFY(!s.screen->logLine()->isVisibleTo(s.screen));
        s.screen->state()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
        s.frame();
        QVERIFY(s.screen->logLine()->isVisibleTo(s.screen));
        QCOMPARE(s.screen->folderButton()->toolTip(), QStringLiteral("Finder'da aç"));
        s.screen->folderButton()->click();
        QCOMPARE(s.opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/home/user/.local/share/com.velmorant.updater"))});
    }

    void chips()
    {
        SteppedScreen s;
        const QList<LinkChip *> chips = s.screen->linkStrip()->chips();
        QCOMPARE(chips.size(), 3);
        QStringList labels;
        for (LinkChip *chip : chips) {
            labels.append(chip->text());
            QCOMPARE(chip->cursor().shape(), Qt::PointingHandCursor);
            QCOMPARE(chip->focusPolicy(), Qt::StrongFocus);
        }
        QCOMPARE(labels, QStringList({"https://korvane.velmorant.com", "https://www.quennick.com", "https://www.velmorant.com"}));
        QTest::mouseClick(chips[0], Qt::LeftButton);
        QTest::mouseClick(chips[0], Qt::LeftButton);
        chips[1]->setFocus();
        QTest::keyClick(chips[1], Qt::Key_Return);
        QTest::keyClick(chips[2], Qt::Key_Space);
        QCOMPARE(s.opened, (QList<QUrl>{QUrl(labels[0]), QUrl(labels[0]), QUrl(labels[1]), QUrl(labels[2])}));
        for (qsizetype i = 0; i < s.opened.size(); ++i)
            QCOMPARE(s.opened[i].toString(), labels[i == 0 ? 0 : i - 1]);

        // A narrow strip wraps into centred runs, in order.
        LinkStrip narrow({});
        narrow.resize(300, narrow.heightForWidth(300));
        narrow.layout()->setGeometry(narrow.rect());
        const auto geometry = [&narrow](int i) { return narrow.chips()[i]->geometry(); };
        QVERIFY(geometry(1).top() > geometry(0).top());
        QVERIFY(geometry(2).top() > geometry(1).top());
        QCOMPARE(geometry(1).top() - geometry(0).bottom() - 1, 8);
    }

    void dialogExitButton()
    {
        SteppedScreen s;
        bool finished = false;
        auto task = [](HomeScreenState *state, bool *done) -> QCoro::Task<> {
            co_await state->showErrorDialog(QStringLiteral("Exception: bozuk"));
            *done = true;
        }(s.screen->state(), &finished);
        auto *dialog = s.window->findChild<ErrorDialog *>();
        QVERIFY(dialog);
        QCOMPARE(dialog->text(), QStringLiteral("Exception: bozuk"));
        QVERIFY(!s.screen->linkStrip()->isEnabled()); // the screen beneath takes no input
        QTest::mouseClick(dialog->exitButton(), Qt::LeftButton);
        QTRY_VERIFY(finished);
        QCOMPARE(s.exitCodes, QList<int>{1});
    }

    void dialogBarrierClick()
    {
        SteppedScreen s;
        bool finished = false;
        auto task = [](HomeScreenState *state, bool *done) -> QCoro::Task<> {
            co_await state->showErrorDialog(QString(QStringLiteral("satır\n")).repeated(200));
            *done = true;
        }(s.screen->state(), &finished);
        auto *dialog = s.window->findChild<ErrorDialog *>();
        QVERIFY(dialog);
        // Long text scrolls inside the panel; the button stays within the window.
        QVERIFY(dialog->panel()->geometry().bottom() < s.window->height());
        QVERIFY(dialog->exitButton()->isVisible());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(finished);
        QVERIFY(s.exitCodes.isEmpty());
        QVERIFY(s.screen->linkStrip()->isEnabled());
    }

    void wholeWindowAgainstServer_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("successful run") << true;
        QTest::newRow("failing run") << false;
    }

    void wholeWindowAgainstServer()
    {
        QFETCH(bool, succeeds);
        MyHttpOverrides::install();
        static bool trusted = false;
        if (!trusted) {
            QFile ca(ScriptedHttpsServer::pkiPath(QStringLiteral("ca.pem")));
            QVERIFY(ca.open(QIODevice::ReadOnly));
            MyHttpOverrides::defaultContext()->addTrustedCertificates(ca.readAll());
            trusted = true;
        }
        ScriptedHttpsServer server;
        QTemporaryDir dir;
        const QString work = dir.path() + QStringLiteral("/work");
        QDir().mkpath(work + QStringLiteral("/java-17-openjdk-amd64/bin"));
        QFile launcher(work + QStringLiteral("/java-17-openjdk-amd64/bin/java"));
        QVERIFY(launcher.open(QIODevice::WriteOnly));
        launcher.write("#!/bin/sh\ntouch \"$PWD/launched\"\n");
        launcher.close();
        launcher.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        server.route(QStringLiteral("/app.bin"), Reply::json("payload", "application/octet-stream"));
        if (succeeds) {
            server.route(QStringLiteral("/files.json"),
                         Reply::json("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[{\"name\":\"app.bin\",\"fileSize\":7,"
                                     "\"path\":\"\",\"url\":\"" + server.url(QStringLiteral("/app.bin")).toUtf8() + "\"}]}]}"));
        }
        HomeScreenOptions options;
        options.runConfig.manifestUrl = server.url(QStringLiteral("/files.json"));
        options.runConfig.osLabel = QStringLiteral("linux");
        options.runConfig.workDirLookup = [work] { return std::optional<QString>(work); };
        options.runConfig.finishPause = std::chrono::milliseconds(0);
        QList<int> runExit;
        options.runConfig.exitProcess = [&runExit](int code) { runExit.append(code); };
        options.exitProcess = [&runExit](int code) { runExit.append(100 + code); };
        options.startClock = true;
        MainWindow window(options);
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvane Eİmza Güncelleyici"));
        if (succeeds) {
            QTRY_COMPARE_WITH_TIMEOUT(runExit, QList<int>{0}, 15000);
            QTRY_VERIFY(QFile::exists(work + QStringLiteral("/launched")));
            QTRY_COMPARE(window.screen()->statusLine()->text(), QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."));
            QCOMPARE(window.screen()->state()->progress(), 1.0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window.findChild<ErrorDialog *>(), 15000);
            const QString error = QStringLiteral("Exception: Sunucu yapılandırma için 404 yanıtı döndürdü.");
            QCOMPARE(window.findChild<ErrorDialog *>()->text(), error);
            QTRY_COMPARE(window.screen()->statusLine()->text(), QStringLiteral("Error: ") + error);
            QCOMPARE(window.screen()->state()->progress(), 0.0);
            QVERIFY(window.screen()->logLine()->isVisible());
            QTest::mouseClick(window.findChild<ErrorDialog *>()->exitButton(), Qt::LeftButton);
            QCOMPARE(runExit, QList<int>{101});
        }
        window.close();
    }
};

QTEST_MAIN(TestScreen)
#include "tst_screen.moc"
