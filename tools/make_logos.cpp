// SPDX-License-Identifier: MIT
// Renders the two logo images from their SVG sources (assets/images/src) with the bundled fonts, at
// the size the logo card shows them on a 2x display: fitted into the card's 285 × 165 image space.
// The asset paths stay as they are; only the pixels are what the card needs.
//   make-logos ASSET_DIR
#include <cstdio>
#include <cstring>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace {

// The card's content area (317 × 197) less its 16 margin on each side, times the device pixel ratio.
constexpr QSize imageSpace{285, 165};
constexpr int ratio = 2;

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString assets = app.arguments().value(1);
    if (assets.isEmpty()) {
        std::fprintf(stderr, "usage: make-logos ASSET_DIR\n");
        return 2;
    }
    for (const char *font : {"Roboto-Regular.ttf", "Roboto-Bold.ttf", "MuseoModerno-700.ttf"})
        QFontDatabase::addApplicationFont(assets + QStringLiteral("/fonts/") + QString::fromLatin1(font));
    const struct
    {
        const char *source;
        const char *target;
        const char *format;
    } logos[] = {{"quennick.svg", "QuennickLogo.png", "PNG"},
                 {"velmorant.svg", "velmorant_logo_transparent_2688_1242.webp", "WEBP"}};
    for (const auto &logo : logos) {
        QSvgRenderer svg(assets + QStringLiteral("/images/src/") + QString::fromLatin1(logo.source));
        if (!svg.isValid())
            return 1;
        const QSize size = svg.defaultSize().scaled(imageSpace * ratio, Qt::KeepAspectRatio);
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        svg.render(&painter, QRectF(QPointF(0, 0), size));
        painter.end();
        // WebP lossless (quality 100 selects it): flat colours and thin text edges stay clean.
        const int quality = std::strcmp(logo.format, "PNG") == 0 ? 0 : 100;
        const QString target = assets + QStringLiteral("/images/") + QString::fromLatin1(logo.target);
        if (!image.save(target, logo.format, quality))
            return 1;
        std::printf("%s: %d x %d\n", logo.target, size.width(), size.height());
    }
    return 0;
}
