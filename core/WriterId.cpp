/*
 * Derives stable writer ids from one random device id kept as hex text in the per-user folder.
 * Each derivation reads that file again, or draws and stores a new id when it is missing or
 * malformed, then hashes the id per role. A failed write raises nothing, so a later call may then
 * give different ids.
 */
#include "core/WriterId.h"

#include "core/FileUtils.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFileInfo>

#include <sodium.h>

#include <cstring>

namespace nimbrel {

namespace {

constexpr int kIdBytes = 16;

// The device id as the file holds it: 32 hexadecimal digits.
bool ParseDeviceId(const QByteArray& text, RowId* id)
{
    const QByteArray hex = text.trimmed();
    if (hex.size() != 2 * kIdBytes)
        return false;
    const QByteArray raw = QByteArray::fromHex(hex);
    // The decoder skips characters that are not hex digits: 31 digits and one "g" still give 16
    // bytes, so only the comparison with the re-encoded text rejects them.
    if (raw.size() != kIdBytes || raw.toHex() != hex.toLower())
        return false;
    std::memcpy(id->data(), raw.constData(), kIdBytes);
    // An all-zero id counts as malformed; the caller then overwrites what was copied here.
    return *id != RowId{};
}

RowId DeviceId(const QString& appFolder)
{
    RowId id{};
    if (appFolder.isEmpty()) {
        // No per-user folder (a tool or test without one): nowhere to keep it.
        randombytes_buf(id.data(), id.size());
        return id;
    }
    const QString path = QDir(appFolder).filePath(QString::fromLatin1(kWriterIdFileName));
    try {
        if (QFileInfo(path).isFile() && ParseDeviceId(ReadWholeFile(path), &id))
            return id;
    } catch (const FileError&) {
        // unreadable: a new id below
    }
    randombytes_buf(id.data(), id.size());
    try {
        if (EnsureFolder(appFolder)) {
            const QByteArray raw(reinterpret_cast<const char*>(id.data()), kIdBytes);
            AtomicWriteFile(path, raw.toHex() + '\n');
        }
    } catch (const FileError&) {
        // kept for this run only
    }
    return id;
}

} // namespace

RowId DeviceWriterId(const QString& appFolder, WriterRole role)
{
    const RowId device = DeviceId(appFolder);
    const char* domain = role == WriterRole::Program ? "Nimbrel.writer.program" : "Nimbrel.writer.command-line";
    RowId id{};
    // The device id is the hash key and the role's text the message, so both roles get different
    // ids from one file.
    crypto_generichash(id.data(), id.size(), reinterpret_cast<const unsigned char*>(domain), std::strlen(domain), device.data(),
                       device.size());
    return id;
}

RowId ProgramWriterId(const QString& appFolder, const QString& dataFolder)
{
    if (FileLock::IsHeldElsewhere(InstanceLockPath(dataFolder)))
        return DeviceWriterId(appFolder, WriterRole::Program);
    RowId id{};
    randombytes_buf(id.data(), id.size());
    return id;
}

} // namespace nimbrel
