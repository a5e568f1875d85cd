// SPDX-License-Identifier: MIT
// Bytes handed on piece by piece: the record, the journal and the kept manifest of a release of
// 100,000 files are written, compared or hashed as they are made, never held whole.
#pragma once

#include <functional>

#include <QByteArray>
#include <QByteArrayView>

namespace korvane {

/// Takes bytes piece by piece, in order.
using ByteSink = std::function<void(QByteArrayView)>;
/// Makes bytes and hands them to the sink it is given, piece by piece.
using ByteSource = std::function<void(const ByteSink &)>;

/// A buffer that what is made is appended to, handed on to `sink` each time a piece has gathered.
class PieceWriter final
{
public:
    static constexpr qsizetype kPieceBytes = 256 * 1024;

    explicit PieceWriter(const ByteSink &sink) : m_sink(sink) { m_buffer.reserve(kPieceBytes + kPieceBytes / 4); }
    PieceWriter(const PieceWriter &) = delete;
    PieceWriter &operator=(const PieceWriter &) = delete;

    QByteArray &buffer() { return m_buffer; }
    /// Called between the parts of what is written: hands the gathered bytes on once they fill a piece.
    void partDone()
    {
        if (m_buffer.size() >= kPieceBytes)
            flush();
    }
    /// Hands on whatever has gathered; called once at the end.
    void flush()
    {
        if (m_buffer.isEmpty())
            return;
        m_sink(m_buffer);
        m_buffer.truncate(0); // keeps its capacity for the next piece
    }

private:
    const ByteSink &m_sink;
    QByteArray m_buffer;
};

/// Everything `source` makes, in one array (small files and tests).
inline QByteArray gathered(const ByteSource &source, qsizetype expected = 0)
{
    QByteArray bytes;
    bytes.reserve(expected);
    source([&bytes](QByteArrayView piece) { bytes.append(piece); });
    return bytes;
}

} // namespace korvane
