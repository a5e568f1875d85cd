// SPDX-License-Identifier: MIT
// Renders the two logo images from their SVG sources (assets/images/src) with the bundled fonts.
//   make-logos ASSET_DIR
#include <cstring>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString assets = app.arguments().value(1);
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
        QImage image(svg.defaultSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
        painter.end();
        if (!image.save(assets + QStringLiteral("/images/") + QString::fromLatin1(logo.target), logo.format, std::strcmp(logo.format, "PNG") == 0 ? 0 : 90))
            return 1;
    }
    return 0;
}
