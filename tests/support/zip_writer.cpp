// SPDX-License-Identifier: MIT
#include "support/zip_writer.h"

#include <array>

#include <QtEndian>

namespace korvane::test {
namespace {

quint32 crc32(const QByteArray &data)
{
    // Built once, on the first call: the reflected CRC-32 of the ZIP format, one entry per byte
    // value, each the result of eight shift-and-xor rounds with the polynomial.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end belong to the ZIP CRC; for empty data the
    // two cancel and the result is 0.
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = table[(crc ^ quint8(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// ZIP stores every multi-byte field little-endian.
void put16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

} // namespace

QByteArray makeZip(const QList<ZipMember> &members)
{
    QByteArray out;
    QByteArray central;
    for (const ZipMember &member : members) {
        const QByteArray name = member.name.toUtf8();
        const quint32 crc = crc32(member.data);
        // The local header's position, taken before it is written, is what the member's central
        // entry points to; as a quint32 it keeps offsets below 4 GiB.
        const quint32 offset = quint32(out.size());
        // Unix file type and permission bits: 0120000 marks a symbolic link, given 0777, and
        // 0100000 a regular file with the member's own bits; they are later shifted into the high
        // half of the external attributes, where Unix unzip reads them.
        const quint32 mode = member.isLink ? (0120000u | 0777u) : (0100000u | member.mode);

        put32(out, 0x04034b50);
        put16(out, 10); // version needed
        put16(out, 0x0800); // UTF-8 names
        // With no compression the compressed and uncompressed size fields below both carry the
        // data length.
        put16(out, 0); // stored
        put16(out, 0); // time
        put16(out, 0x5b91); // date: 2025-12-17
        put32(out, crc);
        put32(out, quint32(member.data.size()));
        put32(out, quint32(member.data.size()));
        put16(out, quint16(name.size()));
        put16(out, 0);
        // For a link, the data written here is its target path.
        out += name;
        out += member.data;

        put32(central, 0x02014b50);
        put16(central, 0x031e); // made by Unix, 3.0
        put16(central, 10);
        put16(central, 0x0800);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0x5b91);
        put32(central, crc);
        put32(central, quint32(member.data.size()));
        put32(central, quint32(member.data.size()));
        put16(central, quint16(name.size()));
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, mode << 16);
        put32(central, offset);
        central += name;
    }
    // The central directory follows the last member's data; its offset and size go into the end
    // record.
    const quint32 centralOffset = quint32(out.size());
    out += central;
    // End of central directory record: both disk numbers zero, the member count for this disk and
    // in total, each a quint16 so at most 65535 members, then a zero comment length.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, quint16(members.size()));
    put16(out, quint16(members.size()));
    put32(out, quint32(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

} // namespace korvane::test
