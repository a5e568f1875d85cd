// SPDX-License-Identifier: MIT
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QFontInfo>
#include <QImageReader>
#include <QLayout>
#include <QMetaEnum>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QWheelEvent>

#include <QtGui/private/qguiapplication_p.h>
#include <qcoro/qcorotask.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include "engine/disk/session_log.h"
#include "engine/net/http_client.h"
#include "engine/net/http_overrides.h"
#include "engine/net/tls_context.h"
#include "entry/update_session.h"
#include "screen/accessibility.h"
#include "screen/error_dialog.h"
#include "screen/file_progress_bar.h"
#include "screen/glitch_text.h"
#include "screen/home_screen.h"
#include "screen/home_screen_state.h"
#include "screen/link_strip.h"
#include "screen/logo_card.h"
#include "screen/main_window.h"
#include "screen/my_app.h"
#include "screen/overall_progress_bar.h"
#include "screen/run_status.h"
#include "screen/scan_line_painter.h"
#include "screen/shadow.h"
#include "screen/status_line.h"
#include "screen/wrapped_text.h"
#include "support/scripted_https_server.h"
#include "support/test_trust.h"
#include "theme/velmorant_theme.h"

using namespace korvane;
using namespace korvane::test;

namespace {

/// A screen on a stepped clock: frames happen only when the test calls frame().
struct SteppedScreen
{
    explicit SteppedScreen(HomeScreenOptions options = {}, QSize size = {720, 760})
    {
        options.time = [this] { return now; };
        options.startClock = false;
        options.seed = 7;
        options.openUrl = [this](const QUrl &url) { opened.append(url); };
        window = std::make_unique<QWidget>();
        window->resize(size);
        screen = new HomeScreen(std::move(options), window.get());
        screen->resize(window->size());
        // No update run here (a screen alone starts none): these tests look at the screen alone.
        QObject::connect(screen, &HomeScreen::exitChosen, screen, [this](int code) { exitCodes.append(code); });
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

/// Counts the paint events a widget receives and remembers the last painted area.
struct PaintCounter final : QObject
{
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++count;
            areas.append(static_cast<QPaintEvent *>(event)->rect());
        }
        return false;
    }
    int count = 0;
    QList<QRect> areas;
};

/// How much cyan a pixel holds over the grey background: blue minus red.
int cyanExcess(const QImage &image, int x, int y)
{
    const QColor c = image.pixelColor(x, y);
    return c.blue() - c.red();
}

/// A haze seen along `profile` (starting next to its source, going outwards) fades out: it never
/// brightens by more than noise, it reaches the background, and it never loses half of what is left
/// from one pixel to the next, as a clipped haze does where it ends in a jump to nothing.
QString hazeFault(const QList<int> &profile)
{
    if (profile.isEmpty() || profile.first() < 6)
        return QStringLiteral("no haze at its source: %1").arg(profile.value(0));
    for (qsizetype i = 1; i < profile.size(); ++i) {
        if (profile[i] > profile[i - 1] + 1)
            return QStringLiteral("brightens at %1").arg(i);
        if (profile[i - 1] >= 4 && 2 * profile[i] < profile[i - 1] - 1)
            return QStringLiteral("ends in an edge at %1 (%2 to %3)").arg(i).arg(profile[i - 1]).arg(profile[i]);
    }
    if (profile.last() > 1)
        return QStringLiteral("does not fade out: %1 at the end").arg(profile.last());
    return {};
}

/// Whether any pixel in column `x` of `image` (rows top to bottom) is ink: much brighter than `ground`.
bool inkInColumn(const QImage &image, int x, int ground)
{
    for (int y = 0; y < image.height(); ++y) {
        if (qGray(image.pixel(x, y)) > ground + 60)
            return true;
    }
    return false;
}

bool inkInRow(const QImage &image, int y, int ground)
{
    for (int x = 0; x < image.width(); ++x) {
        if (qGray(image.pixel(x, y)) > ground + 60)
            return true;
    }
    return false;
}

const QString digestMismatch
    = QStringLiteral("Exception: plx.jar SHA-256 uyuşmazlığı. Beklenen: "
                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08, "
                     "Alınan: 60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752");

bool near(QColor actual, QRgb expected, int tolerance = 3)
{
    const QColor e = QColor::fromRgba(expected);
    return std::abs(actual.red() - e.red()) <= tolerance && std::abs(actual.green() - e.green()) <= tolerance
        && std::abs(actual.blue() - e.blue()) <= tolerance;
}

/// The open-folder control names the desktop's file manager.
QString folderText()
{
#ifdef Q_OS_MACOS
    return QStringLiteral("Finder'da aç");
#else
    return QStringLiteral("Klasörü aç");
#endif
}

QString line(QAccessible::Role role, const QString &name)
{
    return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(role)) + u' ' + name;
}

/// Every node below `root` that a screen reader reads (containers without a name left out), depth
/// first: "role name" lines.
void readTree(QAccessibleInterface *node, QStringList &lines, int depth = 0)
{
    if (!node || depth > 30)
        return;
    const QString name = node->text(QAccessible::Name);
    if (node->role() != QAccessible::Client || !name.isEmpty())
        lines.append(line(node->role(), name));
    for (int i = 0; i < node->childCount(); ++i)
        readTree(node->child(i), lines, depth + 1);
}

/// What assistive technology is told while it lives: accessibility is switched on for that time.
struct RecordedEvents
{
    struct Event
    {
        QAccessible::Event type;
        QObject *object;
        QVariant value; // a value change's value, else the object's name at the time
    };
    RecordedEvents()
    {
        events().clear();
        m_previous = QAccessible::installUpdateHandler([](QAccessibleEvent *event) {
            QVariant value;
            if (event->type() == QAccessible::ValueChanged)
                value = static_cast<QAccessibleValueChangeEvent *>(event)->value();
            else if (QAccessibleInterface *node = event->accessibleInterface())
                value = node->text(QAccessible::Name);
            events().append({event->type(), event->object(), value});
        });
        // What a bridge does when a screen reader starts (offscreen has no bridge of its own).
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
    }
    ~RecordedEvents()
    {
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        QAccessible::installUpdateHandler(m_previous);
    }
    static QList<Event> &events()
    {
        static QList<Event> list;
        return list;
    }
    /// What the announcer presented, in order; each text as its notification holds it now (Orca reads
    /// a notification's name only when it gets to the event).
    QStringList told(const Announcer *announcer) const
    {
        QStringList texts;
        for (const Event &event : events()) {
            const auto &notices = announcer->notices();
            if (event.type == QAccessible::ObjectShow
                && std::find(notices.begin(), notices.end(), event.object) != notices.end())
                texts.append(QAccessible::queryAccessibleInterface(event.object)->text(QAccessible::Name));
        }
        return texts;
    }
    QList<Event> of(QAccessible::Event type, QObject *object) const
    {
        QList<Event> result;
        for (const Event &event : events()) {
            if (event.type == type && event.object == object)
                result.append(event);
        }
        return result;
    }

private:
    QAccessible::UpdateHandler m_previous;
};

} // namespace

class TestScreen final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCOMPARE(VelmorantTheme::loadBundledFonts(), 9);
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
        QCOMPARE(image.pixelColor(100, 80).alpha(), 0); // above the band
        QVERIFY(std::abs(image.pixelColor(100, 98).alpha() - 0x44) <= 3); // its centre line
        QCOMPARE(image.pixelColor(100, 115).alpha(), 0); // below it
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
        QTest::newRow("0.0") << 0.0 << "0%"
                             << "Dosya İndirme: 0.00%" << false << 2;
        QTest::newRow("0.01") << 0.01 << "1%"
                              << "Dosya İndirme: 1.00%" << false << 2;
        QTest::newRow("0.02") << 0.02 << "2%"
                              << "Dosya İndirme: 2.00%" << true << 2;
        QTest::newRow("0.29 truncates") << 0.29 << "28%"
                                        << "Dosya İndirme: 29.00%" << true << 2;
        QTest::newRow("0.45") << 0.45 << "45%"
                              << "Dosya İndirme: 45.00%" << true << 2;
        QTest::newRow("0.4537") << 0.4537 << "45%"
                                << "Dosya İndirme: 45.37%" << true << 2;
        QTest::newRow("0.9 two colours") << 0.9 << "90%"
                                         << "Dosya İndirme: 90.00%" << true << 2;
        QTest::newRow("0.92 turns green") << 0.92 << "92%"
                                          << "Dosya İndirme: 92.00%" << true << 3;
        QTest::newRow("0.99") << 0.99 << "99%"
                              << "Dosya İndirme: 99.00%" << false << 3;
        QTest::newRow("1.0") << 1.0 << "100%"
                             << "Dosya İndirme: 100.00%" << false << 3;
        QTest::newRow("1.2") << 1.2 << "120%"
                             << "Dosya İndirme: 120.00%" << false << 3;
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
        s.screen->runStatus()->setFileProgress(value);
        s.frame();
        QTEST(s.screen->fileBar()->progress(), "shown");
    }

    void overallFillPixels()
    {
        OverallProgressBar bar;
        bar.resize(480, bar.sizeHint().height());
        bar.setValues(0.5, 0.0);
        const QImage image = bar.grab().toImage();
        const int y = bar.height() - 3;
        QVERIFY(near(image.pixelColor(200, y), 0xFF00D4EC, 24)); // inside the cyan fill
        QVERIFY(near(image.pixelColor(300, y), 0xFF252C3D, 16)); // the track beyond 240
    }

    void stretchedGlowIsTheRenderedOne_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("one pixel wider") << 49 << 1.0;
        QTest::newRow("one pixel wider, 2x display") << 49 << 2.0;
        QTest::newRow("half the bar") << 240 << 1.0;
        QTest::newRow("the whole bar") << 480 << 1.0;
        QTest::newRow("the whole bar, 2x display") << 480 << 2.0;
    }

    void stretchedGlowIsTheRenderedOne()
    {
        // The overall bar's glow grows from the glow of a 48-pixel fill by repeating its middle
        // column, instead of blurring again at every pixel the fill grows: the same image.
        QFETCH(int, width);
        QFETCH(qreal, ratio);
        const auto render = [ratio](int fill, QPointF *origin) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(0, 0, fill, 6), 3, 3);
            return renderShadow(shape, 0, 10, QColor(colors::accentCyan), origin, ratio);
        };
        QPointF baseOrigin, origin;
        const QImage stretched = stretchShadow(render(48, &baseOrigin), (width - 48) * int(ratio));
        const QImage rendered = render(width, &origin);
        QCOMPARE(stretched.size(), rendered.size());
        QCOMPARE(baseOrigin, origin);
        QCOMPARE(stretched.devicePixelRatio(), ratio);
        int worst = 0;
        for (int y = 0; y < rendered.height(); ++y) {
            for (int x = 0; x < rendered.width(); ++x)
                worst = std::max(worst, std::abs(qAlpha(stretched.pixel(x, y)) - qAlpha(rendered.pixel(x, y))));
        }
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
    }

    void overallLabelRepaintsOnlyWhenItChanges_data()
    {
        QTest::addColumn<double>("next");
        QTest::addColumn<bool>("labelPainted");
        QTest::newRow("a file found current: 50.04 %, still 50%") << 0.5004 << false;
        QTest::newRow("the next percent: 51%") << 0.51 << true;
        QTest::newRow("back to 0 after an error") << 0.0 << true;
    }

    void overallLabelRepaintsOnlyWhenItChanges()
    {
        QFETCH(double, next);
        QFETCH(bool, labelPainted);
        OverallProgressBar bar;
        bar.resize(480, bar.sizeHint().height());
        bar.setValues(0.5, 0.3);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        PaintCounter painted(&bar);
        bar.setValues(next, 0.3);
        QTRY_VERIFY(painted.count > 0);
        QRegion region;
        for (const QRect &area : std::as_const(painted.areas))
            region += area;
        QCOMPARE(region.boundingRect().top() == 0, labelPainted);
        QVERIFY(region.boundingRect().bottom() >= bar.height() - 1); // the bar itself always
    }

    void logoFallback()
    {
        SteppedScreen s;
        LogoCard card(s.screen->state(), {QStringLiteral(":/missing.png"), LogoCard::defaultAssets()[1]});
        s.runTo(1300); // fully faded in, index 0: the fallback shows
        const QImage image = card.grab().toImage();
        QVERIFY(card.image(0).isNull());
        QVERIFY(!card.image(1).isNull());
        int cyanPixels = 0;
        // Inside the card, around its centre.
        const QPoint c = card.rect().center();
        for (int y = c.y() - 90; y < c.y() + 90; ++y)
            for (int x = c.x() - 120; x < c.x() + 120; ++x)
                cyanPixels += near(image.pixelColor(x, y), colors::accentCyan, 40) ? 1 : 0;
        QVERIFY2(cyanPixels > 200, qPrintable(QString::number(cyanPixels)));
        // "Korvane" under the icon is set in a real weight-600 face, not a synthesised one.
        QCOMPARE(QFontInfo(VelmorantTheme::font(VelmorantTheme::roboto(), 11, QFont::DemiBold)).weight(),
                 int(QFont::DemiBold));
        QCOMPARE(QFontInfo(VelmorantTheme::font(VelmorantTheme::roboto(), 11, QFont::DemiBold)).styleName(),
                 QStringLiteral("SemiBold"));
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
        QObject::connect(s.screen, &HomeScreen::logoFadedIn, s.screen, [&starts] { ++starts; });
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
        RunStatus *runStatus = s.screen->runStatus();
        const QString first = QStringLiteral("Yapılandırma alınıyor...");
        const QString second = QStringLiteral("Yapılandırma yüklendi.");
        runStatus->showStatus(first, 0.05);
        QCOMPARE(runStatus->progress(), 0.05); // at once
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
        runStatus->showStatus(second, 0.1);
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

    void lateFrameEndsTheGlitch_data()
    {
        QTest::addColumn<qint64>("late");
        QTest::newRow("one frame late by 300 ms") << qint64(300);
        QTest::newRow("the event loop blocked for 5 s") << qint64(5000);
    }

    void lateFrameEndsTheGlitch()
    {
        // A frame that comes after the whole effect was due writes the message and ends the effect;
        // the line must not go on scrambling.
        QFETCH(qint64, late);
        SteppedScreen s;
        s.runTo(1300);
        HomeScreenState *state = s.screen->state();
        RunStatus *runStatus = s.screen->runStatus();
        runStatus->showStatus(QStringLiteral("Yapılandırma alınıyor..."), 0.05);
        runStatus->showStatus(QStringLiteral("Yapılandırma yüklendi."), 0.1);
        s.now += late;
        s.frame();
        QCOMPARE(state->statusText(), QStringLiteral("Yapılandırma yüklendi."));
        s.runTo(s.now + 500);
        QCOMPARE(state->statusText(), QStringLiteral("Yapılandırma yüklendi."));
        QCOMPARE(s.screen->statusLine()->text(), QStringLiteral("Yapılandırma yüklendi."));
    }

    void glitchFloodCostsOneScrambleAFrame()
    {
        // Thousands of statuses a second (files found current): a frame scrambles only the text it
        // shows, and statuses started in the same millisecond keep one effect, so a frame's work does
        // not grow with the flood. The line still ends on the newest message.
        GlitchEffects glitch;
        std::mt19937 random(3);
        qint64 now = 1000;
        QString newest;
        int scrambled = 0;
        for (int frame = 0; frame < 30; ++frame) {
            for (int i = 0; i < 2000; ++i) {
                // One length for all, so that every scramble takes the same draws from the stream.
                newest = QStringLiteral("✓ lib/part%1.bin güncel.").arg(frame * 2000 + i, 6, 10, QChar(u'0'));
                glitch.start(newest, now + i / 500); // four milliseconds' worth a frame
            }
            now += 16;
            const std::mt19937 before = random;
            std::mt19937 oneScramble = before;
            GlitchEffects::scramble(newest, oneScramble);
            glitch.advance(now, random);
            QVERIFY2(random == before || random == oneScramble,
                     qPrintable(QStringLiteral("frame %1 drew more than one scramble").arg(frame)));
            scrambled += random == oneScramble ? 1 : 0;
        }
        QVERIFY(scrambled >= 20); // from the third frame on, a step is due at every frame
        now += GlitchEffects::steps * GlitchEffects::stepMs;
        QCOMPARE(glitch.advance(now, random), std::optional<QString>(newest));
        QCOMPARE(glitch.advance(now + 1000, random), std::nullopt);
    }

    void logLineAndFolder()
    {
        SteppedScreen s;
        QVERIFY(!s.screen->logLine()->isVisibleTo(s.screen));
        s.screen->runStatus()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
        s.frame();
        QVERIFY(s.screen->logLine()->isVisibleTo(s.screen));
        QCOMPARE(s.screen->folderButton()->toolTip(), folderText());
        s.screen->folderButton()->click();
        QCOMPARE(s.opened,
                 QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/home/user/.local/share/com.velmorant.updater"))});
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
        QCOMPARE(
            labels,
            QStringList({"https://korvane.velmorant.com", "https://www.quennick.com", "https://www.velmorant.com"}));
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
        auto task = [](RunStatus *view, bool *done) -> QCoro::Task<> {
            co_await view->showErrorDialog(QStringLiteral("Exception: bozuk"));
            *done = true;
        }(s.screen->runStatus(), &finished);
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
        auto task = [](RunStatus *view, bool *done) -> QCoro::Task<> {
            co_await view->showErrorDialog(QString(QStringLiteral("satır\n")).repeated(200));
            *done = true;
        }(s.screen->runStatus(), &finished);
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

    void accessibleTree()
    {
        SteppedScreen s;
        RunStatus *runStatus = s.screen->runStatus();
        runStatus->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
        runStatus->showStatus(QStringLiteral("İndiriliyor: plx.jar"), 0.289);
        runStatus->setFileProgress(0.125);
        s.runTo(s.now + 48); // mid-glitch: the line shows scrambles
        QVERIFY(s.screen->statusLine()->text() != QStringLiteral("İndiriliyor: plx.jar"));

        // Logo, status, bars, links, log: as a screen reader walks it.
        QStringList lines;
        readTree(QAccessible::queryAccessibleInterface(s.screen), lines);
        QCOMPARE(lines,
                 QStringList({
                     line(QAccessible::Graphic, QStringLiteral("velmorant")),
                     line(QAccessible::StatusBar, QStringLiteral("İndiriliyor: plx.jar")),
                     line(QAccessible::ProgressBar, QStringLiteral("Genel ilerleme")),
                     line(QAccessible::ProgressBar, QStringLiteral("Dosya İndirme")),
                     line(QAccessible::Link, QStringLiteral("https://korvane.velmorant.com")),
                     line(QAccessible::Link, QStringLiteral("https://www.quennick.com")),
                     line(QAccessible::Link, QStringLiteral("https://www.velmorant.com")),
                     line(QAccessible::StaticText,
                          QStringLiteral("Log: /home/user/.local/share/com.velmorant.updater/updater.log")),
                     line(QAccessible::Button, folderText()),
                 }));

        // Values as the labels show them: truncated for the overall bar, two decimals for the file.
        const auto value = [](QWidget *bar) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(bar);
            QAccessibleValueInterface *v = node->valueInterface();
            return QStringList{v->minimumValue().toString(), v->maximumValue().toString(), v->currentValue().toString(),
                               node->text(QAccessible::Value)};
        };
        QCOMPARE(value(s.screen->overallBar()), QStringList({"0", "100", "28", "28%"}));
        QCOMPARE(value(s.screen->fileBar()), QStringList({"0", "100", "12.5", "12.50%"}));
        QAccessibleInterface *folder = QAccessible::queryAccessibleInterface(s.screen->folderButton());
        QVERIFY(!folder->text(QAccessible::Description).isEmpty());
        // The window names the program; the logo is the card, not its halo.
        HomeScreenOptions options;
        options.startClock = false;
        MainWindow window(options);
        QAccessibleInterface *frame = QAccessible::queryAccessibleInterface(&window);
        QCOMPARE(line(frame->role(), frame->text(QAccessible::Name)),
                 line(QAccessible::Window, QStringLiteral("Korvane Eİmza Güncelleyici")));
        QCOMPARE(QAccessible::queryAccessibleInterface(s.screen->logo())->rect().size(), LogoCard::cardSize.toSize());
    }

    void accessibleEvents()
    {
        SteppedScreen s;
        s.runTo(s.now + 400);
        RecordedEvents recorded;
        QVERIFY(QAccessible::isActive());
        RunStatus *runStatus = s.screen->runStatus();
        const Announcer *announcer = s.screen->announcer();
        const auto told = [&] { return recorded.told(announcer); };

        // Each status told once, the settled text, never a scramble; three statuses in one frame each
        // on its own notification; the bar's value with its name, before the statuses.
        runStatus->showStatus(QStringLiteral("Dosyalar kontrol ediliyor..."), 0.4);
        s.runTo(s.now + 600);
        runStatus->showStatus(QStringLiteral("↓ plx.jar indirildi."), 0.9);
        runStatus->showStatus(QStringLiteral("Tüm dosyalar doğrulandı."), 0.92);
        runStatus->showStatus(QStringLiteral("Uygulama başlatılıyor..."), 0.95);
        s.runTo(s.now + 600);
        QCOMPARE(told(),
                 QStringList({"Genel ilerleme: 40%", "Dosyalar kontrol ediliyor...", "↓ plx.jar indirildi.",
                              "Tüm dosyalar doğrulandı.", "Uygulama başlatılıyor..."}));
        QAccessibleInterface *status = QAccessible::queryAccessibleInterface(s.screen->statusLine());
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Uygulama başlatılıyor..."));
        // The notifications are not read again in the tree, yet lie inside the status line.
        QCOMPARE(status->childCount(), 0);
        QAccessibleInterface *notification = QAccessible::queryAccessibleInterface(announcer->notices()[0]);
        QCOMPARE(notification->role(), QAccessible::Notification);
        QCOMPARE(notification->parent()->object(), s.screen->statusLine());
        // No bare value events: the screen reader would speak them without the bar's name.
        QVERIFY(recorded.of(QAccessible::ValueChanged, s.screen->overallBar()).isEmpty());
        QVERIFY(recorded.of(QAccessible::ValueChanged, s.screen->fileBar()).isEmpty());

        // A download's stream of progress: its first value at once, then no more than once per
        // interval, and 0 (between files) never.
        recorded.events().clear();
        for (int i = 1; i <= 200; ++i) {
            runStatus->setFileProgress(i / 250.0);
            s.now += 100;
            s.frame();
        }
        static_assert(Announcer::progressInterval == 10'000);
        const QStringList file = told().filter(QStringLiteral("Dosya İndirme"));
        QCOMPARE(file, QStringList({"Dosya İndirme: 0.40%", "Dosya İndirme: 40.40%"})); // 20 s in all
        // Between files the bar is back at 0: not told; the next file's first value is news at once.
        runStatus->setFileProgress(1.0);
        s.frame();
        QCOMPARE(told().filter(QStringLiteral("Dosya İndirme")), file);
        runStatus->setFileProgress(0.1);
        s.frame();
        QCOMPARE(told().filter(QStringLiteral("Dosya İndirme")), file + QStringList{"Dosya İndirme: 10.00%"});
        // 100 % is told at once, the status after it.
        recorded.events().clear();
        runStatus->showStatus(QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."), 1.0);
        s.frame();
        QCOMPARE(told(), QStringList({"Genel ilerleme: 100%", "Güncelleme tamamlandı! Başlatılıyor..."}));
    }

    void statusInTheFocus()
    {
        // At start the status line holds the focus, named with the status ("where am I" reads it);
        // each status is announced.
        SteppedScreen s;
        s.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
        QCOMPARE(QApplication::focusWidget(), s.screen->statusLine());
        RecordedEvents recorded;
        QAccessibleInterface *status = QAccessible::queryAccessibleInterface(s.screen->statusLine());
        QVERIFY(status->state().focusable);
        QVERIFY(status->state().focused);
        QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Başlatılıyor..."));
        s.screen->runStatus()->showStatus(QStringLiteral("Yapılandırma alınıyor..."), 0.05);
        s.screen->runStatus()->showStatus(QStringLiteral("Yapılandırma yüklendi."), 0.1);
        s.runTo(s.now + 600);
        QStringList names;
        for (const RecordedEvents::Event &event : recorded.of(QAccessible::NameChanged, s.screen->statusLine()))
            names.append(event.value.toString());
        QCOMPARE(names, QStringList({"Yapılandırma yüklendi."})); // once a frame
        QCOMPARE(recorded.told(s.screen->announcer()),
                 QStringList({"Genel ilerleme: 10%", "Yapılandırma alınıyor...", "Yapılandırma yüklendi."}));

        // A flood in one frame (thousands of files found current): the newest few are told.
        recorded.events().clear();
        for (int i = 1; i <= 1000; ++i)
            s.screen->runStatus()->showStatus(QStringLiteral("✓ dosya%1.bin güncel.").arg(i), 0.1 + i * 0.0008);
        s.frame();
        QCOMPARE(recorded.told(s.screen->announcer()),
                 QStringList({"✓ dosya997.bin güncel.", "✓ dosya998.bin güncel.", "✓ dosya999.bin güncel.",
                              "✓ dosya1000.bin güncel."}));
        QCOMPARE(recorded.of(QAccessible::NameChanged, s.screen->statusLine()).size(), 1);
    }

    void nothingFromBehindTheDialog()
    {
        // As the run fails: the error status and the dropped bar are set, then the dialog opens.
        SteppedScreen s;
        s.runTo(s.now + 400);
        s.screen->runStatus()->showStatus(QStringLiteral("İndiriliyor: plx.jar"), 0.5);
        s.frame();
        RecordedEvents recorded;
        s.screen->runStatus()->showStatus(QStringLiteral("Error: Exception: bozuk"), 0.0);
        bool finished = false;
        auto task = [](RunStatus *view, bool *done) -> QCoro::Task<> {
            co_await view->showErrorDialog(QStringLiteral("Exception: bozuk"));
            *done = true;
        }(s.screen->runStatus(), &finished);
        s.runTo(s.now + 600);
        QCOMPARE(recorded.told(s.screen->announcer()), QStringList());
        // Escape: the status line takes the focus, named with the error status.
        QTest::keyClick(s.window->findChild<ErrorDialog *>(), Qt::Key_Escape);
        QTRY_VERIFY(finished);
        QCOMPARE(s.window->focusWidget(), s.screen->statusLine());
        QCOMPARE(QAccessible::queryAccessibleInterface(s.screen->statusLine())->text(QAccessible::Name),
                 QStringLiteral("Error: Exception: bozuk"));
        s.runTo(s.now + 600);
        QCOMPARE(recorded.told(s.screen->announcer()), QStringList());
    }

    void linkChipIsALink()
    {
        SteppedScreen s;
        LinkChip *chip = s.screen->linkStrip()->chips()[2];
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(chip);
        QCOMPARE(node->role(), QAccessible::Link);
        QAccessibleActionInterface *actions = node->actionInterface();
        QVERIFY(actions);
        QCOMPARE(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        actions->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(s.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.velmorant.com"))});
    }

    void dialogFromTheKeyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QList<int>>("exitCodes");
        QTest::newRow("Return presses ÇIKIŞ") << int(Qt::Key_Return) << QList<int>{1};
        QTest::newRow("Enter on the keypad (the screen reader's key) does nothing")
            << int(Qt::Key_Enter) << QList<int>{};
        QTest::newRow("Space presses ÇIKIŞ") << int(Qt::Key_Space) << QList<int>{1};
        QTest::newRow("Escape closes, the program goes on") << int(Qt::Key_Escape) << QList<int>{};
        QTest::newRow("another key does nothing") << int(Qt::Key_A) << QList<int>{};
    }

    void dialogFromTheKeyboard()
    {
        QFETCH(int, key);
        QFETCH(QList<int>, exitCodes);
        SteppedScreen s;
        s.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
        LinkChip *chip = s.screen->linkStrip()->chips()[1];
        chip->setFocus(Qt::TabFocusReason);
        bool finished = false;
        auto task = [](RunStatus *view, bool *done) -> QCoro::Task<> {
            co_await view->showErrorDialog(QStringLiteral("Exception: bozuk"));
            *done = true;
        }(s.screen->runStatus(), &finished);
        auto *dialog = s.window->findChild<ErrorDialog *>();
        QVERIFY(dialog);

        // Read as a dialog: its title, the message as text, the button; the icon glyph is not read.
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(dialog);
        QCOMPARE(line(node->role(), node->text(QAccessible::Name)),
                 line(QAccessible::Dialog, QStringLiteral("Güncelleme Hatası")));
        QCOMPARE(node->text(QAccessible::Description), QStringLiteral("Exception: bozuk"));
        QStringList lines;
        readTree(node, lines);
        QVERIFY2(!lines.join(u'\n').contains(QChar(0xe001)), qPrintable(lines.join(u'\n')));
        QVERIFY2(lines.contains(line(QAccessible::Button, QStringLiteral("ÇIKIŞ"))), qPrintable(lines.join(u'\n')));
        QAccessibleInterface *message = QAccessible::queryAccessibleInterface(dialog->message());
        QCOMPARE(message->textInterface()->text(0, message->textInterface()->characterCount()),
                 QStringLiteral("Exception: bozuk"));

        QCOMPARE(QApplication::focusWidget(), dialog->exitButton());
        QVERIFY(QAccessible::queryAccessibleInterface(dialog->exitButton())->state().focused);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(s.exitCodes, exitCodes);
        if (key == Qt::Key_A || key == Qt::Key_Enter) {
            QVERIFY(!finished);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        }
        QTRY_VERIFY(finished);
        QVERIFY(!s.window->findChild<ErrorDialog *>() || !s.window->findChild<ErrorDialog *>()->isVisible());
        // The status line takes the keyboard: a screen reader reads the error status there.
        QCOMPARE(QApplication::focusWidget(), s.screen->statusLine());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), s.screen->linkStrip()->chips()[0]);
    }

    void tabThroughTheControls()
    {
        SteppedScreen s;
        s.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
        s.screen->runStatus()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
        s.frame();
        const QList<LinkChip *> chips = s.screen->linkStrip()->chips();
        QList<QWidget *> order{chips[0], chips[1], chips[2], s.screen->folderButton()};
        // Nothing shows focus at start (the status line holds it); the first Tab reaches the first chip.
        QCOMPARE(QApplication::focusWidget(), s.screen->statusLine());
        QList<QWidget *> forward;
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            forward.append(QApplication::focusWidget());
        }
        QCOMPARE(forward, order + QList<QWidget *>{chips[0]});
        QList<QWidget *> backward;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
            backward.append(QApplication::focusWidget());
        }
        QCOMPARE(backward, (QList<QWidget *>{order[3], order[2], order[1], order[0]}));

        // Return and Space press the focused control.
        QTest::keyClick(chips[0], Qt::Key_Space);
        QTest::keyClick(chips[0], Qt::Key_Tab);
        QTest::keyClick(chips[1], Qt::Key_Return);
        QTest::keyClick(s.screen->folderButton(), Qt::Key_Return);
        QCOMPARE(s.opened,
                 (QList<QUrl>{QUrl(QStringLiteral("https://korvane.velmorant.com")),
                              QUrl(QStringLiteral("https://www.quennick.com")),
                              QUrl::fromLocalFile(QStringLiteral("/home/user/.local/share/com.velmorant.updater"))}));
    }

    void focusRingOnlyFromTheKeyboard_data()
    {
        QTest::addColumn<int>("control"); // 0: a chip, 1: the open-folder control
        QTest::newRow("link chip") << 0;
        QTest::newRow("open-folder control") << 1;
    }

    void focusRingOnlyFromTheKeyboard()
    {
        QFETCH(int, control);
        SteppedScreen s;
        s.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s.window.get()));
        s.screen->runStatus()->setLogPath(QStringLiteral("/home/user/.local/share/com.velmorant.updater/updater.log"));
        s.frame();
        QWidget *widget
            = control == 0 ? static_cast<QWidget *>(s.screen->linkStrip()->chips()[0]) : s.screen->folderButton();
        const auto accentAtEdge = [widget] {
            const QImage image = widget->grab().toImage();
            const int y = image.height() / 2;
            return near(image.pixelColor(int(1 * image.devicePixelRatio()), y), colors::accentMagenta, 40);
        };
        const QImage plain = widget->grab().toImage();
        QVERIFY(!accentAtEdge());
        widget->setFocus(Qt::TabFocusReason);
        QVERIFY(accentAtEdge());
        // A click keeps the focus but shows no ring: the look the mouse user knows.
        QTest::mousePress(widget, Qt::LeftButton);
        QVERIFY(widget->hasFocus());
        QCOMPARE(widget->grab().toImage(), plain);
        QTest::mouseRelease(widget, Qt::LeftButton);
        widget->clearFocus();
        widget->setFocus(Qt::BacktabFocusReason);
        QVERIFY(accentAtEdge());
        widget->clearFocus();
        QCOMPARE(widget->grab().toImage(), plain);
    }

    void layoutGeometry_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("barWidth");
        QTest::addColumn<int>("linkRuns");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("420 x 480, the minimum") << QSize(420, 480) << 320 << 3 << true;
        QTest::newRow("720 x 760, the default") << QSize(720, 760) << 480 << 2 << false;
        QTest::newRow("1280 x 800") << QSize(1280, 800) << 480 << 1 << false;
    }

    void layoutGeometry()
    {
        QFETCH(QSize, size);
        SteppedScreen s({}, size);
        HomeScreen *screen = s.screen;
        const QString path = QStringLiteral("/home/kullanıcı/.local/share/com.velmorant.updater/updater.log");
        screen->runStatus()->setLogPath(path);
        s.runTo(1300);
        QCoreApplication::processEvents();

        // The body keeps 10 on every side, the column's area 40 left and right and 32 top and bottom.
        const QRect column(screen->column()->mapTo(s.window.get(), QPoint(0, 0)), screen->column()->size());
        QCOMPARE(column.left(), 50);
        QCOMPARE(size.width() - 1 - column.right(), 50);
        QCOMPARE(column.left() + column.right() + 1, size.width()); // centred, also with the scroll bar shown
        const QWidget *surface = screen->surface();
        const int above = screen->column()->y();
        const int below = surface->height() - screen->column()->geometry().bottom() - 1;
        QFETCH(bool, scrolls);
        QCOMPARE(screen->scrollBar()->isVisible(), scrolls);
        if (scrolls) {
            QCOMPARE(above, 32);
            QCOMPARE(below, 32);
        } else {
            QVERIFY(above >= 32);
            QVERIFY(std::abs(above - below) <= 1); // centred vertically
        }

        // The overall bar: 480 where there is room, the column's width where there is not, centred.
        QFETCH(int, barWidth);
        QCOMPARE(screen->overallBar()->width(), barWidth);
        const QRect bar(screen->overallBar()->mapTo(s.window.get(), QPoint(0, 0)), screen->overallBar()->size());
        QCOMPARE(bar.left() + bar.right() + 1, size.width());
        // The file bar has no limit of its own; the status line takes the column too, its text at most 480.
        QCOMPARE(screen->fileBar()->width(), column.width());
        QCOMPARE(screen->statusLine()->width(), column.width());
        QCOMPARE(screen->statusLine()->textRect().width(), qreal(std::min(480, column.width())));

        // The link strip: one run where the chips fit side by side, more only when they do not.
        QFETCH(int, linkRuns);
        QSet<int> tops;
        int chipsWidth = 0;
        for (const LinkChip *chip : screen->linkStrip()->chips()) {
            tops.insert(chip->y());
            chipsWidth += chip->width();
        }
        QCOMPARE(int(tops.size()), linkRuns);
        QCOMPARE(tops.size() == 1, chipsWidth + 2 * 12 <= column.width());

        // The log path is cut only when the column is too narrow for it.
        const QWidget *label = screen->logLabel();
        const bool fits = label->sizeHint().width() + 6 + 22 <= column.width();
        QCOMPARE(label->width() >= label->sizeHint().width(), fits);
        QCOMPARE(fits, size.width() >= 720);

        // The logo card floats centred on its place in the column, on the surface from the start.
        QCOMPARE(screen->logo()->parentWidget(), surface);
        const QPoint cardCentre = screen->logo()->geometry().center();
        const QRect place = QRect(screen->column()->pos(), LogoCard::layoutSize);
        QVERIFY(std::abs(cardCentre.x() - (surface->width() - 1) / 2) <= 1);
        QVERIFY(std::abs(cardCentre.y() - place.center().y()) <= 1);

        // The scroll bar, when it shows, sits in the right padding in the theme's colours.
        if (scrolls) {
            QScrollBar *scrollBar = screen->scrollBar();
            const QRect area(scrollBar->mapTo(s.window.get(), QPoint(0, 0)), scrollBar->size());
            QVERIFY(area.left() > column.right());
            const QImage image = scrollBar->grab().toImage();
            const QColor handle = image.pixelColor(image.width() / 2, 8);
            QVERIFY2(handle.blue() > handle.red() + 20 && handle.lightness() < 140, qPrintable(handle.name()));
            // The wheel over the column scrolls it, and the bar follows.
            QScrollBar *inner = screen->scrollArea()->verticalScrollBar();
            QWheelEvent wheel(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(screen->scrollArea()->viewport(), &wheel);
            QVERIFY(inner->value() > 0);
            QCOMPARE(scrollBar->value(), inner->value());
            scrollBar->setValue(scrollBar->maximum());
            QCOMPARE(inner->value(), inner->maximum());
        }
    }

    void logoCardHasItsParentAtOnce()
    {
        HomeScreenOptions options;
        options.startClock = false;
        HomeScreen screen(options);
        QVERIFY(screen.logo()->parentWidget() == screen.surface());
    }

    void longTokensWrap_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("420 x 480") << QSize(420, 480);
        QTest::newRow("720 x 760") << QSize(720, 760);
        QTest::newRow("1280 x 800") << QSize(1280, 800);
    }

    void longTokensWrap()
    {
        QFETCH(QSize, size);
        SteppedScreen s({}, size);
        s.runTo(1300);
        const QString status = QStringLiteral("Error: ") + digestMismatch;
        s.screen->runStatus()->showStatus(status, 0.0);
        s.runTo(1700);
        QCoreApplication::processEvents();

        // The status line: every line within at most 480, the digests broken inside only where needed.
        StatusLine *line = s.screen->statusLine();
        QCOMPARE(line->text(), status);
        const WrappedText &text = line->wrappedText();
        QVERIFY(text.lineCount() >= 3);
        QCOMPARE(text.lines().join(QString()), status);
        QVERIFY(text.naturalWidth() <= line->textRect().width());
        QVERIFY(text.lines().first().startsWith(QStringLiteral("Error: Exception: plx.jar")));
        QCOMPARE(line->height(), int(text.height()));
        const QImage lineImage = line->grab().toImage();
        const int ground = qGray(lineImage.pixel(0, 0));
        const QRect textArea = line->textRect().toAlignedRect();
        QVERIFY(!inkInColumn(lineImage, std::max(0, textArea.left() - 1), ground));
        QVERIFY(!inkInColumn(lineImage, std::min(lineImage.width() - 1, textArea.right() + 1), ground));
        QVERIFY(!inkInRow(lineImage, lineImage.height() - 1, ground)); // the last line is not cut

        // The dialog: the same text wraps inside its message area and needs no sideways scrolling.
        bool closed = false;
        auto task = [](RunStatus *view, bool *done) -> QCoro::Task<> {
            co_await view->showErrorDialog(digestMismatch);
            *done = true;
        }(s.screen->runStatus(), &closed);
        auto *dialog = s.window->findChild<ErrorDialog *>();
        QVERIFY(dialog);
        QCoreApplication::processEvents();
        QTextEdit *message = dialog->message();
        QVERIFY(message->document()->idealWidth() <= message->viewport()->width());
        QCOMPARE(message->horizontalScrollBar()->maximum(), 0);
        QVERIFY(message->document()->lineCount() >= 1);
        QVERIFY(message->document()->size().height() > 3 * QFontMetrics(message->font()).height());
        QCOMPARE(message->height(), int(std::ceil(message->document()->size().height()))); // no empty space
        const QImage messageImage = message->grab().toImage();
        const int background = qGray(messageImage.pixel(messageImage.width() - 1, messageImage.height() - 1));
        QVERIFY(inkInColumn(messageImage, 2, background));
        QVERIFY(!inkInColumn(messageImage, messageImage.width() - 1, background));
        // 20 around the action button.
        const QRect button = dialog->exitButton()->geometry();
        QCOMPARE(dialog->panel()->width() - 1 - button.right(), 20);
        QCOMPARE(dialog->panel()->height() - 1 - button.bottom(), 20);
        QVERIFY(dialog->panel()->geometry().bottom() < size.height());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(closed);
    }

    void hazeFadesOut_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("720 x 760") << QSize(720, 760);
        QTest::newRow("1280 x 800") << QSize(1280, 800);
    }

    void hazeFadesOut()
    {
        QFETCH(QSize, size);
        SteppedScreen s({}, size);
        s.screen->runStatus()->showStatus(QStringLiteral("Hazır"), 0.5);
        s.runTo(2250); // fully faded in, the glow near its brightest
        QCoreApplication::processEvents();
        const QImage image = s.window->grab().toImage();

        // The halo above the card, from just above the card's border up to the window's top.
        const HomeScreenState *state = s.screen->state();
        const LogoCard *card = s.screen->logo();
        const QPoint centre = card->mapTo(s.window.get(), card->rect().center());
        const int cardTop = centre.y() - int(std::ceil(100 * state->logoScale() * state->logoPulse()));
        QList<int> halo;
        for (int y = cardTop - 3; y >= 10; --y)
            halo.append(cyanExcess(image, centre.x(), y));
        QVERIFY2(hazeFault(halo).isEmpty(), qPrintable(hazeFault(halo)));

        // The overall bar's glow below the middle of its fill, down to the file bar's track.
        const OverallProgressBar *bar = s.screen->overallBar();
        const QPoint fill = bar->mapTo(s.window.get(), QPoint(int(bar->width() * 0.25), bar->height()));
        const int fileTrack
            = s.screen->fileBar()->mapTo(s.window.get(), QPoint(0, s.screen->fileBar()->height() - 3)).y();
        QList<int> glow;
        for (int y = fill.y(); y < fileTrack; ++y)
            glow.append(cyanExcess(image, fill.x(), y));
        QVERIFY2(hazeFault(glow).isEmpty(), qPrintable(hazeFault(glow)));
    }

    void repaintsOnlyWhatChanged()
    {
        SteppedScreen s;
        HomeScreen *screen = s.screen;
        s.runTo(1400);
        QCoreApplication::processEvents();
        PaintCounter card(screen->logo()), status(screen->statusLine()), overall(screen->overallBar()),
            file(screen->fileBar()), links(screen->linkStrip());
        const auto frames = [&s](int count) {
            for (int i = 0; i < count; ++i) {
                s.now += 16;
                s.screen->frame();
                QCoreApplication::processEvents();
            }
        };
        frames(240);
        // The card every frame, mostly its own rows only; the haze around it, which lies under the
        // status line, only when it visibly changed there.
        QVERIFY2(card.count >= 230, qPrintable(QString::number(card.count)));
        const int whole = int(std::count(card.areas.cbegin(), card.areas.cend(), screen->logo()->rect()));
        QVERIFY2(whole <= 40, qPrintable(QString::number(whole)));
        QVERIFY2(status.count <= whole, qPrintable(QString::number(status.count)));
        QVERIFY2(overall.count <= whole, qPrintable(QString::number(overall.count)));
        QCOMPARE(file.count, 0);
        QCOMPARE(links.count, 0);

        // A progress with shimmer: the bar repaints its shimmer band each frame, nothing more.
        screen->runStatus()->showStatus(QStringLiteral("İndiriliyor"), 0.5);
        frames(30); // the glitch settles
        status.count = 0;
        overall.count = 0;
        overall.areas.clear();
        card.areas.clear();
        frames(60);
        QVERIFY(overall.count >= 55);
        const QRectF band(0.5 * screen->overallBar()->width() * 0.88, 0, 0.06 * screen->overallBar()->width() + 2, 0);
        int bandOnly = 0;
        for (const QRect &area : overall.areas)
            bandOnly += area.width() <= band.width() + 2 ? 1 : 0;
        QVERIFY2(bandOnly >= 55 - int(std::count(card.areas.cbegin(), card.areas.cend(), screen->logo()->rect())),
                 qPrintable(QString::number(bandOnly)));

        // The per-file bar only when its value changes.
        file.count = 0;
        screen->runStatus()->setFileProgress(0.25);
        frames(2);
        QVERIFY(file.count >= 1);
        file.count = 0;
        frames(30);
        QCOMPARE(file.count, 0);
    }

    void hazeRepaintedInPartsLooksWhole()
    {
        // Each frame repaints the card and only those parts of the haze around it that visibly
        // changed: what the window shows after many such frames (the offscreen backing store) is
        // what a whole repaint of the same moment gives, within a level of the haze.
        SteppedScreen s;
        s.runTo(1400);
        QCoreApplication::processEvents();
        LogoCard *card = s.screen->logo();
        struct Areas final : QObject
        {
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Paint) {
                    for (const QRect &part : static_cast<QPaintEvent *>(event)->region())
                        painted += qint64(part.width()) * part.height();
                }
                return false;
            }
            qint64 painted = 0;
        } areas;
        card->installEventFilter(&areas);
        constexpr int frames = 300; // the glow's whole swing, a logo swap and its cross-fade
        for (int i = 0; i < frames; ++i) {
            s.now += 16;
            s.screen->frame();
            QCoreApplication::processEvents();
        }
        card->removeEventFilter(&areas);
        // The card's own area is about a third of the element; the haze around it adds little.
        const qint64 element = qint64(card->width()) * card->height();
        QVERIFY2(areas.painted / frames < element / 2,
                 qPrintable(QStringLiteral("%1 of %2 pixels a frame").arg(areas.painted / frames).arg(element)));

        const QImage shown
            = s.window->screen()->grabWindow(s.window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage whole = s.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(shown.size(), whole.size());
        const QRect box(card->mapTo(s.window.get(), QPoint(0, 0)), card->size());
        int worst = 0;
        QPoint at;
        for (int y = std::max(0, box.top()); y <= std::min(box.bottom(), whole.height() - 1); ++y) {
            for (int x = std::max(0, box.left()); x <= std::min(box.right(), whole.width() - 1); ++x) {
                const QRgb a = shown.pixel(x, y), b = whole.pixel(x, y);
                const int difference = std::max(
                    {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                if (difference > worst) {
                    worst = difference;
                    at = QPoint(x, y);
                }
            }
        }
        QVERIFY2(worst <= 2, qPrintable(QStringLiteral("%1 levels off at %2,%3").arg(worst).arg(at.x()).arg(at.y())));
    }

    void fadeInFadesTheWhole()
    {
        // Half faded in, the card still hides the halo behind it: halo and card fade as one layer,
        // not each on its own, which would let the halo show through the half-transparent card.
        SteppedScreen s;
        s.runTo(250);
        const HomeScreenState *state = s.screen->state();
        const double opacity = state->logoOpacity();
        QVERIFY(opacity > 0.3 && opacity < 0.9);
        LogoCard *card = s.screen->logo();
        QImage image(card->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        card->render(&image);
        // On the card's fill, between its top border and the logo, clear of the scan band.
        const double factor = state->logoScale() * state->logoPulse();
        const QPoint onFill(card->width() / 2, card->height() / 2 - int(std::lround(70 * factor)));
        const QColor fill = QColor::fromRgba(colors::cardFill);
        const int expected = int(std::lround((fill.blue() - fill.red()) * opacity));
        QVERIFY2(std::abs(cyanExcess(image, onFill.x(), onFill.y()) - expected) <= 2,
                 qPrintable(
                     QStringLiteral("%1 instead of %2").arg(cyanExcess(image, onFill.x(), onFill.y())).arg(expected)));
        // Outside the card the halo shows, faded by the same opacity.
        QVERIFY(cyanExcess(image, card->width() / 2, card->height() / 2 - int(120 * factor)) > 0);
    }

    void cardFillHasNoSeams()
    {
        // The card is copied from its layers only along its rim and filled plainly inside: across the
        // fill, between the border and the logo, no pixel may show where the two meet.
        SteppedScreen s;
        s.runTo(4800); // faded in; the scan band at the top, clear of the rows below
        const HomeScreenState *state = s.screen->state();
        LogoCard *card = s.screen->logo();
        QImage image(card->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        card->render(&image);
        const double factor = state->logoScale() * state->logoPulse();
        const QPoint centre(card->width() / 2, card->height() / 2);
        const int halfWidth = int(160 * factor);
        const auto off = [&](int x, int y) {
            return near(image.pixelColor(x, y), colors::cardFill, 1) ? QString()
                                                                     : QStringLiteral("%1,%2 ").arg(x).arg(y);
        };
        QString wrong;
        const int row = centre.y() - int(std::lround(70 * factor));
        // Across the row, and down both sides past where the corners end.
        for (int x = centre.x() - halfWidth + 5; x <= centre.x() + halfWidth - 5; ++x)
            wrong += off(x, row);
        for (int y = centre.y() - int(84 * factor); y <= centre.y() + int(84 * factor); ++y) {
            wrong += off(centre.x() - halfWidth + 5, y);
            wrong += off(centre.x() - halfWidth + 8, y);
            wrong += off(centre.x() + halfWidth - 5, y);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    void logoFollowsPixelRatio()
    {
        // The assets are drawn for a 2x display at the card's size, not megapixel sources.
        QCOMPARE(QImageReader(LogoCard::defaultAssets()[1]).size().width(), 570);
        QCOMPARE(QImageReader(LogoCard::defaultAssets()[0]).size().width(), 570);

        SteppedScreen s;
        s.runTo(1300);
        LogoCard *card = s.screen->logo();
        for (const qreal ratio : {1.0, 2.0, 1.0}) {
            QImage target((QSizeF(card->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            target.setDevicePixelRatio(ratio);
            target.fill(Qt::black);
            card->render(&target);
            QCOMPARE(card->image(0).devicePixelRatio(), ratio);
            QCOMPARE(card->image(0).width(), qRound(285 * ratio));
            QCOMPARE(card->image(1).width(), qRound(285 * ratio));
            // The card's fill is drawn at the target's resolution, across its whole width.
            const QPoint middle = QPoint(target.width() / 2, target.height() / 2 + int(80 * ratio));
            QVERIFY(near(target.pixelColor(middle), colors::cardFill, 4));
        }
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
        static const bool trusted = trustScriptedServer();
        QVERIFY(trusted);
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
            server.route(
                QStringLiteral("/files.json"),
                Reply::json("{\"osFileList\":[{\"os\":\"linux\",\"fileList\":[{\"name\":\"app.bin\",\"fileSize\":7,"
                            "\"path\":\"\",\"url\":\""
                            + server.url(QStringLiteral("/app.bin")).toUtf8() + "\"}]}]}"));
        }
        UpdateRunConfig config;
        config.manifestUrl = server.url(QStringLiteral("/files.json"));
        config.osLabel = QStringLiteral("linux");
        config.workDirLookup = [work] { return std::optional<QString>(work); };
        config.finishPause = std::chrono::milliseconds(0);
        HomeScreenOptions options;
        options.startClock = true;
        // As the program runs it: the session owns the run and says when the program ends.
        UpdateSession session(config);
        MainWindow window(options);
        session.show(window.screen());
        QList<int> runExit; // one exit for the run and the dialog alike
        QObject::connect(&session, &UpdateSession::finished, &session, [&runExit](int code) { runExit.append(code); });
        window.show();
        QCOMPARE(window.windowTitle(), QStringLiteral("Korvane Eİmza Güncelleyici"));
        if (succeeds) {
            QTRY_COMPARE_WITH_TIMEOUT(runExit, QList<int>{0}, 15000);
            QTRY_VERIFY(QFile::exists(work + QStringLiteral("/launched")));
            QTRY_COMPARE(window.screen()->statusLine()->text(),
                         QStringLiteral("Güncelleme tamamlandı! Başlatılıyor..."));
            QCOMPARE(window.screen()->runStatus()->progress(), 1.0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window.findChild<ErrorDialog *>(), 15000);
            const QString error = QStringLiteral("Exception: Sunucu yapılandırma için 404 yanıtı döndürdü.");
            QCOMPARE(window.findChild<ErrorDialog *>()->text(), error);
            QTRY_COMPARE(window.screen()->statusLine()->text(), QStringLiteral("Error: ") + error);
            QCOMPARE(window.screen()->runStatus()->progress(), 0.0);
            QVERIFY(window.screen()->logLine()->isVisible());
            QTest::mouseClick(window.findChild<ErrorDialog *>()->exitButton(), Qt::LeftButton);
            QCOMPARE(runExit, QList<int>{1});
            // The run resumes after the dialog and ends; the screen takes input again.
            QTRY_VERIFY(window.screen()->linkStrip()->isEnabled());
            QTRY_VERIFY(!session.isRunning());
        }
        window.close();
    }
};

QTEST_MAIN(TestScreen)
#include "tst_screen.moc"
