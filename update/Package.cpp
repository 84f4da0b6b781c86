#include "update/Package.h"

#include "platform/SystemErrorText.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <zlib.h>

#include <cstring>
#include <vector>

namespace nimbrel::upd {

namespace {

constexpr char kMagic[8] = {'N', 'B', 'P', 'K', 'G', '\x01', '\r', '\n'};
constexpr int kHeaderSize = 16;
constexpr int kChunk = 64 * 1024;

QString Shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// "无法读取“…”：没有访问权限": the file and the system's reason.
QString CannotRead(const QString& path, const QFileDevice& file)
{
    return QStringLiteral("无法读取“%1”：%2").arg(Shown(path), FileCauseText(file));
}

QString CannotWrite(const QString& path, const QFileDevice& file)
{
    return QStringLiteral("无法写入“%1”：%2").arg(Shown(path), FileCauseText(file));
}

// Returns false so that a caller can store the reason and leave in a single return statement; a
// null error pointer just drops the text.
bool Fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool CompressFile(const QString& source, const QString& package, QString* error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return Fail(error, CannotRead(source, in));
    QSaveFile out(package);
    if (!out.open(QIODevice::WriteOnly))
        return Fail(error, CannotWrite(package, out));
    char header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof(kMagic));
    quint64 size = static_cast<quint64>(in.size());
    for (int i = 0; i < 8; ++i)
        header[8 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    out.write(header, kHeaderSize);

    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK)
        return Fail(error, QStringLiteral("压缩程序库无法启动"));
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    int flush = Z_NO_FLUSH;
    quint64 read = 0;
    do {
        const qint64 n = in.read(inBuf.data(), kChunk);
        if (n < 0) {
            deflateEnd(&z);
            return Fail(error, CannotRead(source, in));
        }
        read += static_cast<quint64>(n);
        flush = in.atEnd() ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
            z.avail_out = kChunk;
            deflate(&z, flush);
            out.write(outBuf.data(), kChunk - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    if (read != size)
        return Fail(error, QStringLiteral("“%1”在打包时被改动").arg(Shown(source)));
    if (!out.commit())
        return Fail(error, CannotWrite(package, out));
    return true;
}

bool DeCompressFile(const QString& package, const QString& target, qint64 listedSize, QString* error)
{
    QFile in(package);
    if (!in.open(QIODevice::ReadOnly))
        return Fail(error, CannotRead(package, in));
    char header[kHeaderSize];
    if (in.read(header, kHeaderSize) != kHeaderSize || std::memcmp(header, kMagic, sizeof(kMagic)) != 0)
        return Fail(error, QStringLiteral("“%1”不是更新包").arg(Shown(package)));
    quint64 announced = 0;
    for (int i = 0; i < 8; ++i)
        announced |= static_cast<quint64>(static_cast<unsigned char>(header[8 + i])) << (8 * i);
    if (listedSize < 0 || announced != static_cast<quint64>(listedSize))
        return Fail(error, QStringLiteral("“%1”记录的大小与更新列表不符").arg(Shown(package)));

    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        return Fail(error, CannotWrite(target, out));
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Fail(error, QStringLiteral("压缩程序库无法启动"));
    std::vector<char> inBuf(kChunk), outBuf(kChunk);
    quint64 written = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const qint64 n = in.read(inBuf.data(), kChunk);
        if (n <= 0)
            break;   // the stream ended early
        z.next_in = reinterpret_cast<Bytef*>(inBuf.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
            z.avail_out = kChunk;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                inflateEnd(&z);
                return Fail(error, QStringLiteral("“%1”已损坏").arg(Shown(package)));
            }
            const quint64 got = static_cast<quint64>(kChunk - z.avail_out);
            if (written + got > announced) {
                inflateEnd(&z);
                return Fail(error, QStringLiteral("“%1”解压后比更新列表所列的大").arg(Shown(package)));
            }
            out.write(outBuf.data(), static_cast<qint64>(got));
            written += got;
            if (rc == Z_BUF_ERROR && got == 0)
                break;
        } while ((z.avail_in > 0 || z.avail_out == 0) && rc != Z_STREAM_END);
        if (rc == Z_STREAM_END && (z.avail_in > 0 || !in.atEnd())) {
            inflateEnd(&z);
            return Fail(error, QStringLiteral("“%1”的数据之后还有多余的字节").arg(Shown(package)));
        }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return Fail(error, QStringLiteral("“%1”不完整，数据提前结束").arg(Shown(package)));
    if (written != announced)
        return Fail(error, QStringLiteral("“%1”解压后比更新列表所列的小").arg(Shown(package)));
    if (!out.commit())
        return Fail(error, CannotWrite(target, out));
    return true;
}

} // namespace nimbrel::upd
