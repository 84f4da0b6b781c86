/*
 * Carries an update from the server's reply to a staged release. Begin opens a showing and clears
 * the counters, ParseUpdateReply turns the signed page into a table of rows and marks those that
 * need no download, and NextDownload and PackageArrived then work through the rest, one current
 * row at a time. WriteUpdateList hands the result over once AllFetched agrees, and End keeps the
 * record of staged files for a later attempt. The rows' done flags, the current row index and the
 * byte counters are shared by these steps, so they depend on being called in that order.
 */
#include "update/UpgradeLogic.h"

#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "platform/Paths.h"
#include "update/Package.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>

namespace nimbrel::upd {

namespace texts {
QString Downloading(const QString& version)
{
    return QStringLiteral("正在下载最新版本 ") + version + QStringLiteral(" ...");
}

QString NewVersion(const QString& version, const QString& releasePage)
{
    // Both values go in with one arg call, which replaces the markers in a single pass. A percent
    // sign inside the version or the encoded address, such as "%20", is therefore not taken for
    // another marker.
    return QStringLiteral("发现新版本 %1。\n本软件由系统的软件包安装，请从发布页面下载新版本的安装包：\n%2")
        .arg(version, releasePage);
}

QString FileLabel(const QString& fileName, qint64 packageSize)
{
    return QStringLiteral("文件名: ") + fileName + QStringLiteral(" (") + SizeToUnitSize(packageSize) +
           QStringLiteral(")");
}
} // namespace texts

QString DefaultAppFolder()
{
    // The program's own per-user folder (on Windows the "AppData" shell
    // folder), so the installer finds what the program staged.
    QString folder = QDir::fromNativeSeparators(PerUserFolder(QStringLiteral("Quorvel")));
    // The paths below are made by plain concatenation, so the folder has to end with a slash.
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

bool UpdatesAnnounceOnly(const QString& programFolder)
{
#ifdef NIMBREL_PACKAGED
    Q_UNUSED(programFolder);
    return true;
#else
    // Installed under a prefix, the program's files are spread over bin/,
    // libexec/ and share/, where the list's places (all relative to one
    // program folder) do not fit.
    return LayoutFromProgramFolder(programFolder).installed;
#endif
}

UpgradeSettings DefaultUpgradeSettings()
{
    UpgradeSettings s;
    s.appFolder = DefaultAppFolder();
    // applicationDirPath gives the folder without a closing slash and needs the application object
    // to exist already.
    s.programFolder = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    s.programVersion = QStringLiteral(NIMBREL_VERSION_TEXT);
    s.publicKey = UpdatePublicKey();
    // Depends on programFolder, so it has to come after that field is set.
    s.announceOnly = UpdatesAnnounceOnly(s.programFolder);
    return s;
}

bool UpdateWaiting(const QString& appFolder)
{
    // Only the file's presence counts, its content is not read. WriteUpdateList therefore writes
    // this file last.
    return QFileInfo::exists(UpdateStagingFolderIn(appFolder) + kUpdateListName);
}

static QString EncodedPath(const QString& path)
{
    // Each part is encoded by itself so that the slashes stay separators. Empty parts are dropped,
    // which removes leading, trailing and doubled slashes: "/a b//c/" becomes "a%20b/c". Callers
    // add the slash that follows.
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        parts << QString::fromLatin1(QUrl::toPercentEncoding(part));
    return parts.join(QLatin1Char('/'));
}

QString ReleasePageAddress(const QString& baseAddress, const QString& releaseFolder)
{
    return baseAddress + QStringLiteral("/upgrade/") + EncodedPath(releaseFolder) + QLatin1Char('/');
}

QString PackageAddress(const QString& baseAddress, const QString& releaseFolder, const QString& subFolder,
                       const QString& packageName, const QString& extraSegment)
{
    // With release folder "r 1", extra segment "e", sub-folder "skin\" and package "a.z" the
    // address becomes base + "/upgrade/r%201/e/skin/a.z". An empty extra segment or sub-folder is
    // left out together with its slash, so no doubled slash arises from it.
    QString address = baseAddress + QStringLiteral("/upgrade/") + EncodedPath(releaseFolder) + QLatin1Char('/');
    if (!extraSegment.isEmpty())
        address += EncodedPath(extraSegment) + QLatin1Char('/');
    const QString sub = EncodedPath(LocalSubFolder(subFolder));
    if (!sub.isEmpty())
        address += sub + QLatin1Char('/');
    return address + QString::fromLatin1(QUrl::toPercentEncoding(packageName));
}

TUpgradeLogic::TUpgradeLogic(UpgradeSettings settings) : m_settings(std::move(settings))
{
    // Later code appends names directly to both folders; without the slash "app" and "x.dat" would
    // run together as "appx.dat".
    if (!m_settings.appFolder.endsWith(QLatin1Char('/')))
        m_settings.appFolder += QLatin1Char('/');
    if (!m_settings.programFolder.endsWith(QLatin1Char('/')))
        m_settings.programFolder += QLatin1Char('/');
}

// Defined here because the header only declares TDataTable, and the unique_ptr members need the
// complete type to delete it.
TUpgradeLogic::~TUpgradeLogic() = default;

QString TUpgradeLogic::StagingFolder() const
{
    return UpdateStagingFolderIn(m_settings.appFolder);
}

bool TUpgradeLogic::Begin(const QString& baseAddress)
{
    if (m_inProgress)
        return false;
    m_inProgress = true;
    m_queryTag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An empty list stands in until a reply brings the real one, so List() is not null during an
    // update and AllFetched answers false for it.
    m_list = std::make_unique<TDataTable>(QString(), Columns({1}));
    m_record.reset();
    m_signedList.clear();
    m_baseAddress = baseAddress;
    m_queryCount = 0;
    m_current = -1;
    m_currentSize = 0;
    m_bytesToFetch = 0;
    m_bytesFetched = 0;
    m_filesFetched = 0;
    m_stagedEarlier = 0;
    return true;
}

bool TUpgradeLogic::TakeQuery()
{
    if (!m_inProgress || m_queryCount > 2)
        return false;
    ++m_queryCount;
    return true;
}

QString TUpgradeLogic::QueryAddress() const
{
    return m_baseAddress + QLatin1Char('/') + QueryPageName();
}

QString TUpgradeLogic::PackagePath(int row) const
{
    // The package is kept beside the place of its unpacked file, in the same sub-folder that
    // ParseUpdateReply creates when it schedules the row.
    TRow& r = *m_list->GetItem(row);
    return StagingFolder() + LocalSubFolder(r.Text(ColSubFolder)) + r.Text(ColPackageName);
}

QString TUpgradeLogic::StagedPath(int row) const
{
    return StagingFolder() + StagedRelativePath(*m_list->GetItem(row));
}

bool TUpgradeLogic::RowCurrentInstalled(int row) const
{
    // The tests run from cheap to costly: size first, then the version of a binary, and only then
    // the digest, which has to read the whole file.
    TRow& r = *m_list->GetItem(row);
    const QString installed = m_settings.programFolder + StagedRelativePath(r);
    const qint64 size = GetFileSize(installed);
    if (size < 0 || size != r.Value(ColFileSize))
        return false;
    if (IsBinaryName(r.Text(ColFileName))
        && VersionCompare(GetFileVersionString(installed), r.Text(ColVersion)) != QLatin1String("="))
        return false;
    // Size and version alone miss a file changed in place (a fixed help text
    // or skin of the same length): the signed digest decides.
    return Sha256File(installed) == r.Text(ColFileDigest);
}

bool TUpgradeLogic::RowStagedEarlier(int row) const
{
    if (!m_record)
        return false;
    TRow& r = *m_list->GetItem(row);
    const QString staged = StagedPath(row);
    // A size that differs settles the matter without searching the record or hashing the file.
    if (GetFileSize(staged) != r.Value(ColFileSize))
        return false;
    // All five columns must agree, so a record left by another release is reused just for the
    // files that did not change between the two. The record may also hold older rows for the same
    // package; these fail the comparison and the search goes on.
    for (int i = 0; i < m_record->GetItemCount(); ++i) {
        TRow& k = *m_record->GetItem(i);
        if (k.Text(ColPackageName) == r.Text(ColPackageName) && k.Text(ColSubFolder) == r.Text(ColSubFolder) &&
            k.Text(ColVersion) == r.Text(ColVersion) && k.Text(ColFileSize) == r.Text(ColFileSize) &&
            k.Text(ColFileDigest) == r.Text(ColFileDigest)) {
            // The staging folder is the user's to change: trust the file only
            // when it still is what the signed list names.
            return Sha256File(staged) == r.Text(ColFileDigest);
        }
    }
    return false;
}

ReplyResult TUpgradeLogic::ParseUpdateReply(const QString& reply, const QString& queryTag)
{
    // The answer to a query of an earlier showing: its window closed, and
    // what it says belongs to an update that no longer runs.
    if (queryTag != m_queryTag)
        return {};
    return ParseUpdateReply(reply);
}

ReplyResult TUpgradeLogic::ParseUpdateReply(const QString& reply)
{
    ReplyResult result;
    // Covers a reply that arrives after End, when there is no list left to fill. The default
    // result is Ignored.
    if (!m_inProgress)
        return result;
    bool upToDate = false;
    ParsedPage page = ParseUpdatePage(reply, m_settings.publicKey);
    if (page.status == PageStatus::NoVersion) {
        result.status = texts::kReplyFailed;
        result.problem = page.problem;
    } else if (page.status == PageStatus::Malformed) {
        result.status = texts::kReplyMalformed;
        result.problem = page.problem;
    } else if (VersionCompare(m_settings.programVersion, page.list->GetProp(PropVersion).Text()) !=
               QLatin1String("<")) {
        // Any comparison result other than "<" ends here, so a program that is newer than the
        // published release is up to date as well and is not taken back to it.
        result.status = texts::kUpToDate;
        upToDate = true;
    } else if (m_settings.announceOnly) {
        // Installed from a package: the package manager replaces the files,
        // so the new release is only announced, nothing is fetched or staged.
        result.next = ReplyResult::Next::Announce;
        result.status = texts::NewVersion(page.list->GetProp(PropVersion).Text(),
                                          ReleasePageAddress(m_baseAddress, page.list->GetProp(PropReleaseFolder).Text()));
        // Returns before the retry decision below, and m_list stays empty, so NextDownload would
        // find nothing to fetch.
        return result;
    } else {
        // The signed text is kept along with the parsed rows because WriteUpdateList later stores
        // that text itself, not one rebuilt from the table.
        m_list = std::move(page.list);
        m_signedList = page.signedList;
        const int n = m_list->GetItemCount();
        // Installed files are marked before the staged ones are looked at, so a file that is
        // already current is neither fetched nor counted in m_stagedEarlier.
        for (int i = 0; i < n; ++i) {
            if (RowCurrentInstalled(i))
                m_list->GetItem(i)->GetItem(ColDone).SetAsBool(true);
        }
        const QString recordPath = StagingFolder() + kDownRecordName;
        // Must be loaded before the next loop, since RowStagedEarlier answers false without a
        // record.
        m_record = std::make_unique<TDataTable>();
        try {
            m_record->Load(recordPath);
        } catch (const DataTableError&) {
            // A damaged record only costs downloads: start a new one.
            m_record = std::make_unique<TDataTable>();
        }
        bool someToFetch = false;
        for (int i = 0; i < n; ++i) {
            TRow& r = *m_list->GetItem(i);
            if (r.AsBool(ColDone))
                continue;
            if (RowStagedEarlier(i)) {
                r.GetItem(ColDone).SetAsBool(true);
                ++m_stagedEarlier;
                continue;
            }
            someToFetch = true;
            // Only rows that will really be fetched count, so the gauge for all files can reach
            // its end. Of three packages of 100, 200 and 300 bytes with the second staged earlier,
            // the total is 400.
            m_bytesToFetch += r.Value(ColPackageSize);
            // The download opens its file in this folder and does not create it, so it has to
            // exist before the first job is handed out.
            EnsureFolder(StagingFolder() + LocalSubFolder(r.Text(ColSubFolder)));
        }
        if (someToFetch || m_stagedEarlier > 0) {
            result.next = ReplyResult::Next::Download;
            result.status = texts::Downloading(m_list->GetProp(PropVersion).Text());
            return result;
        }
        // No row was scheduled or found staged on this path, so the byte total and m_stagedEarlier
        // were not raised and a repeated query starts from the same counters.
        result.status = texts::kReplyMalformed;   // nothing to fetch: asked once more
        result.problem = QStringLiteral("更新列表中的文件都已安装，没有需要下载的文件");
    }
    // An unusable reply to the first query finds m_queryCount at 1 and asks again; at 2 it gives
    // up, and the status set above is replaced while the problem text stays for the caller.
    if (upToDate)
        result.next = ReplyResult::Next::UpToDate;
    else if (m_queryCount < 2)
        result.next = ReplyResult::Next::Retry;
    else {
        result.next = ReplyResult::Next::GiveUp;
        result.status = texts::kNoServer;
    }
    return result;
}

std::optional<DownloadJob> TUpgradeLogic::NextDownload()
{
    // Cleared first, so that a call which finds no row also leaves no current file behind.
    m_current = -1;
    if (!m_inProgress || !m_list)
        return std::nullopt;
    // The search starts from the top each time and relies on the done flags alone. A row whose
    // download failed is still not done and would be offered again.
    for (int i = 0; i < m_list->GetItemCount(); ++i) {
        TRow& r = *m_list->GetItem(i);
        if (r.AsBool(ColDone))
            continue;
        m_current = i;
        m_currentSize = r.Value(ColPackageSize);
        DownloadJob job;
        job.row = i;
        job.expectedSize = m_currentSize;
        job.localFile = PackagePath(i);
        job.address = PackageAddress(m_baseAddress, m_list->GetProp(PropReleaseFolder).Text(),
                                     r.Text(ColSubFolder), r.Text(ColPackageName), r.Text(ColExtraSegment));
        job.label = texts::FileLabel(r.Text(ColFileName), m_currentSize);
        return job;
    }
    return std::nullopt;
}

bool TUpgradeLogic::AllFetched() const
{
    if (!m_inProgress || !m_list || m_list->GetItemCount() == 0)
        return false;
    for (int i = 0; i < m_list->GetItemCount(); ++i) {
        if (!m_list->GetItem(i)->AsBool(ColDone))
            return false;
    }
    // Done flags alone are not enough: if every file was already installed, nothing is staged and
    // there is nothing to install. Either the fetched bytes must match the scheduled total, or no
    // download was needed because earlier showings had staged the files.
    return (m_filesFetched > 0 && m_bytesFetched == m_bytesToFetch) || (m_filesFetched == 0 && m_stagedEarlier > 0);
}

void TUpgradeLogic::WriteUpdateList()
{
    QByteArray lines;
    for (int i = 0; i < m_list->GetItemCount(); ++i) {
        TRow& r = *m_list->GetItem(i);
        lines += (r.Text(ColSubFolder) + r.Text(ColFileName)).toUtf8() + "\r\n";
    }
    EnsureFolder(StagingFolder());
    // The signed list goes first. "Update.dat" is what UpdateWaiting looks for, so if this write
    // throws, no new update is announced without its list.
    AtomicWriteFile(StagingFolder() + kSignedListName, m_signedList.toUtf8());
    AtomicWriteFile(StagingFolder() + kUpdateListName, lines);
}

bool TUpgradeLogic::PackageArrived(QString* problem)
{
    // Every rejection goes through here, so the package is deleted each time. m_current is left
    // alone, because PackageFailed needs it to find the file.
    auto fail = [&](const QString& why) {
        if (problem)
            *problem = why;
        PackageFailed();
        return false;
    };
    if (!m_inProgress || m_current < 0)
        return fail(QStringLiteral("没有正在进行的下载"));
    TRow& r = *m_list->GetItem(m_current);
    const QString package = PackagePath(m_current);
    const QString staged = StagedPath(m_current);
    const QString part = staged + kUnpackSuffix;
    // Size and digest are checked before unpacking, so the unpacker is given only bytes that the
    // signed list names.
    if (GetFileSize(package) != r.Value(ColPackageSize))
        return fail(QStringLiteral("下载的文件大小与更新列表不符"));
    if (Sha256File(package) != r.Text(ColPackageDigest))
        return fail(QStringLiteral("下载的文件与签名的校验值不符"));
    QString error;
    // Unpacks under a temporary name, so the staged path does not hold a half-written or unchecked
    // file if this step fails.
    if (!DeCompressFile(package, part, r.Value(ColFileSize), &error)) {
        QFile::remove(part);
        return fail(error);
    }
    if (GetFileSize(part) != r.Value(ColFileSize) || Sha256File(part) != r.Text(ColFileDigest)) {
        QFile::remove(part);
        return fail(QStringLiteral("解压后的文件与签名的校验值不符"));
    }
    // QFile::rename does not replace an existing file, so an older staged copy has to go first. If
    // the rename then fails, neither copy remains and a later showing fetches the file again.
    QFile::remove(staged);
    if (!QFile::rename(part, staged)) {
        QFile::remove(part);
        return fail(QStringLiteral("无法把下载的文件放到“%1”").arg(QDir::toNativeSeparators(staged)));
    }
    // From here on the package is no longer needed. The counters, the done flag and the record
    // change only now, after the last step that can fail.
    QFile::remove(package);
    ++m_filesFetched;
    m_bytesFetched += r.Value(ColPackageSize);
    r.GetItem(ColDone).SetAsBool(true);
    if (!m_record)
        m_record = std::make_unique<TDataTable>();
    m_record->AddItem(r);
    // With no current file, a second call for the same package is refused and deletes nothing.
    m_current = -1;
    return true;
}

void TUpgradeLogic::PackageFailed()
{
    // Also called without a current file, by a refused PackageArrived or after End has released
    // the list; it then does nothing.
    if (m_list && m_current >= 0 && m_current < m_list->GetItemCount())
        QFile::remove(PackagePath(m_current));
}

std::pair<int, int> TUpgradeLogic::Progress(qint64 receivedOfCurrent) const
{
    // With packages of 300 and 700 bytes, the first one staged and 350 bytes of the second
    // received, this gives 50 and 65. PackageArrived adds the whole package to m_bytesFetched, so
    // its received bytes must not be passed again afterwards.
    return {Percent(receivedOfCurrent, m_currentSize), Percent(m_bytesFetched + receivedOfCurrent, m_bytesToFetch)};
}

void TUpgradeLogic::End()
{
    if (!m_inProgress)
        return;
    // Cleared before the list goes, so that ParseUpdateReply, NextDownload and PackageArrived turn
    // away late completions instead of reaching for a missing list.
    m_inProgress = false;
    m_list.reset();
    m_current = -1;
    // Saved after a cancelled update too: the record is what lets RowStagedEarlier reuse the
    // finished files next time.
    if (m_record && m_record->GetItemCount() > 0) {
        try {
            EnsureFolder(StagingFolder());
            m_record->SetDataChanged(true);
            m_record->SaveAs(StagingFolder() + kDownRecordName);
        } catch (const DataTableError&) {
            // Only costs downloads next time.
        }
    }
    m_record.reset();
}

} // namespace nimbrel::upd
