// SPDX-License-Identifier: MIT
// Decoding response bodies by their Content-Type charset.
#include <QTest>

#include "engine/base/run_failure.h"
#include "engine/release/response_text.h"

using namespace korvane;

// Checks how a response body becomes text from its Content-Type header, through decodeResponseText
// (an expected holding text or an error string) and decodeResponseUtf8 (UTF-8 bytes, or a thrown
// RunFailure). The rows show the rules: a charset parameter wins, quoted or in any case; JSON with
// no charset is read as UTF-8; any other type, a missing header or an unknown charset falls back
// to Latin-1. The UTF-8 slot reuses every text row and adds two of its own. The failure slot
// expects both functions to report the same message for bytes that the chosen charset rejects.
class TestResponseText final : public QObject
{
    Q_OBJECT

private slots:
    void decodeResponseText_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("text");
        QTest::newRow("utf-8 charset") << QByteArray("\xc3\xa7") << "text/plain; charset=utf-8"
                                       << "ç";
        QTest::newRow("json defaults to utf-8") << QByteArray("\xc3\xa7") << "application/json"
                                                << "ç";
        QTest::newRow("json with upper-case type") << QByteArray("\xc3\xa7") << "Application/JSON"
                                                   << "ç";
        QTest::newRow("latin-1 charset") << QByteArray("\xe7") << "application/json; charset=ISO-8859-1"
                                         << "ç";
        QTest::newRow("quoted charset") << QByteArray("\xe7") << "text/plain; charset=\"latin1\""
                                        << "ç";
        // Under the Latin-1 fallback each byte is its own character, so the two bytes of a UTF-8
        // sequence come out as two characters.
        QTest::newRow("other type defaults to latin-1") << QByteArray("\xc3\xa7") << "text/plain"
                                                        << "Ã§";
        QTest::newRow("no content type is latin-1") << QByteArray("\xc3\xa7") << ""
                                                    << "Ã§";
        // An unrecognised charset is not an error: it falls back to Latin-1 like a missing one.
        QTest::newRow("unknown charset is latin-1") << QByteArray("\xc3\xa7") << "application/json; charset=koi8-r"
                                                    << "Ã§";
        QTest::newRow("ascii") << QByteArray("plain") << "text/plain; charset=US-ASCII"
                               << "plain";
    }

    void decodeResponseText()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QTEST(korvane::decodeResponseText(body, contentType).value(), "text");
    }

    void decodeResponseUtf8_data()
    {
        // Reuses the text rows, columns included, so every decodeResponseText case must also hold
        // here; the two rows below add to them.
        decodeResponseText_data();
        QTest::newRow("utf-8 with byte order mark") << QByteArray("\xef\xbb\xbf{}") << "application/json"
                                                    << "{}";
        // The body is pure ASCII, so the result is the same whatever charset the header names.
        QTest::newRow("ascii under any charset") << QByteArray("{\"a\":1}") << "text/plain; charset=koi8-r"
                                                 << "{\"a\":1}";
    }

    // What the manifest parser reads: the decoded text, in UTF-8.
    void decodeResponseUtf8()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QFETCH(QString, text);
        // Compares bytes: the expected value is the text column encoded as UTF-8.
        QCOMPARE(korvane::decodeResponseUtf8(body, contentType), text.toUtf8());
    }

    void invalidBytes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("failure");
        QTest::newRow("broken utf-8") << QByteArray("a\xc3") << "application/json"
                                      << "FormatException: Invalid UTF-8 byte in the response";
        // The message gives the rejected byte as a decimal value and its index: 0xe9 is 233, found
        // at offset 1, just after the 'a'.
        QTest::newRow("8-bit byte in ascii") << QByteArray("a\xe9") << "text/plain; charset=ascii"
                                             << "FormatException: Invalid value in input: 233 (at offset 1)";
    }

    void invalidBytes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, contentType);
        QFETCH(QString, failure);
        const korvane::expected<QString, QString> text = korvane::decodeResponseText(body, contentType);
        // On an unexpected success, the failure message shows what the body decoded to.
        QVERIFY2(!text, text ? qPrintable(QStringLiteral("decoded as: ") + *text) : "");
        QCOMPARE(text.error(), failure);
        // The run's form of the same failure.
        try {
            korvane::decodeResponseUtf8(body, contentType);
            // Reached only if decodeResponseUtf8 returned instead of throwing.
            QFAIL("decoded");
        } catch (const RunFailure &e) {
            QCOMPARE(e.description(), failure);
        }
    }
};

QTEST_GUILESS_MAIN(TestResponseText)
#include "tst_response_text.moc"
