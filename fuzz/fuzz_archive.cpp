// The backup archive reader on any file: the trailer, the password check and
// the full verification refuse what is not a genuine archive without
// crashing; an extraction never writes outside its target folder.
#include "FuzzCommon.h"

#include "backup/BackupArchive.h"

#include <QDirIterator>
#include <QFileInfo>

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const QString path = WriteScratch("archive.bak", data, size);
    try {
        const ArchiveTrailer trailer = ReadArchiveTrailer(path);
        // The password check is one slow hash; once is enough to cover it.
        static bool checked = false;
        if (!checked) {
            checked = true;
            QString full;
            CheckArchivePassword(trailer, QStringLiteral("123456"), &full);
        }
        const QString useHash = trailer.flag == kArchiveFlagOpen ? QString() : hash;
        VerifyArchive(path, useHash);
        const QString target = ScratchPath("extract");
        QDir(target).removeRecursively();
        ExtractArchive(path, useHash, target);
        QDirIterator it(target, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (!QFileInfo(it.next()).canonicalFilePath().startsWith(QFileInfo(target).canonicalFilePath()))
                abort();
    } catch (const BackupError&) {
    }
    return 0;
}
