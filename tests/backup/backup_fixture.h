#pragma once
// A small data folder and helpers shared by the backup tests.

#include "core/CryptUtils.h"
#include "core/FileUtils.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace backup_test {

inline const QString kSalt = QStringLiteral("s4LtS4lt");

// HashString of salt + password, computed once per password (it is slow).
inline const QString& StoredHash()
{
    static const QString hash = nimbrel::HashString(kSalt + QStringLiteral("123456"), 2);
    return hash;
}

// Every file under the folder: relative path -> content.
inline QMap<QString, QByteArray> Snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            files.insert(QDir(folder).relativeFilePath(path), f.readAll());
    }
    return files;
}

inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    nimbrel::EnsureFolder(QFileInfo(path).absolutePath());
    nimbrel::AtomicWriteFile(path, bytes);
}

// A data folder with the files a backup takes and two it leaves out.
inline void FillDataFolder(const QString& data, const QByteArray& tag)
{
    WriteFile(data + "/Config.db", "config " + tag);
    WriteFile(data + "/Contact.dat", "contacts " + tag);
    WriteFile(data + "/Passbox.dat", "passbox " + tag + QByteArray(3000, 'p'));
    WriteFile(data + "/Text/File/note 1.txt", "text file " + tag);
    QByteArray big(1500 * 1024, '\0');   // more than one chunk
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 7 + tag.size()) & 0xff);
    WriteFile(data + "/Image/File/photo.png", big + tag);
}

inline QMap<QString, QByteArray> BackedUpPart(QMap<QString, QByteArray> files)
{
    files.remove("Contact.bak");
    files.remove("notes.txt");
    return files;
}

} // namespace backup_test
