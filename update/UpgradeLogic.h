#pragma once
// What the update window does, without the window: the query address, the
// reply and its signature, the comparison with the installed files, the
// download schedule, checking and staging each package, and "Update.dat".
// The window (TfrmUpgrade) owns one TUpgradeLogic, drives it from its timers
// and fetch completions, and shows the texts it returns.
//
// Usage, handler by handler:
//   FormShow        if (!logic.Begin(slot24)) return;  ... TimerQuery on
//   TimerQueryTimer if (logic.TakeQuery()) StartUrlQuery(1, logic.QueryAddress(), {})
//   ParseUpdateReply r = logic.ParseUpdateReply(text); lblMsg := r.status; act on r.next
//   Timer1Timer     if (auto job = logic.NextDownload()) start a UrlFetch::File(job...)
//                   else if (logic.AllFetched()) { logic.WriteUpdateList(); close; ask }
//                   else close
//   DownloadDone    succeeded: logic.PackageArrived() ? Timer1 on : error message, close
//                   failed:    logic.PackageFailed(); unless cancelled: error message, close
//   DownloadProgress auto [file, all] = logic.Progress(received)
//   FormClose       logic.End()

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace nimbrel {

class TDataTable;

namespace upd {

// The window's texts.
namespace texts {
inline const QString kCaption = QStringLiteral("软件更新");
inline const QString kQuerying = QStringLiteral("正在查询最新版本信息 ...");
inline const QString kReplyFailed = QStringLiteral("查询信息失败，准备重试 ...");
inline const QString kReplyMalformed = QStringLiteral("查询信息错误，准备重试 ...");
inline const QString kUpToDate = QStringLiteral("当前已是最新版本，不需升级。");
inline const QString kNoServer = QStringLiteral("暂时无法连接服务器，请稍后再试。");
inline const QString kDownloadError = QStringLiteral("下载文件时发生错误，请稍后重试。");
inline const QString kConfirmCaption = QStringLiteral("请确认");
inline const QString kRestartQuestion = QStringLiteral("下载成功！是否重启软件并升级到新版本？");
inline const QString kCancelQuestion = QStringLiteral("更新尚未完成，是否取消？");
inline const QString kUpdateWaiting = QStringLiteral("最近一次更新已完成，重新运行软件时生效！");
inline const QString kUpdateWaitingCaption = QStringLiteral("提示");
// "正在下载最新版本 " + version + " ..."
QString Downloading(const QString& version);
// A new release, for a program installed from a package: its version and
// the release page where the package lies.
QString NewVersion(const QString& version, const QString& releasePage);
// "文件名: " + name + " (" + size text + ")"
QString FileLabel(const QString& fileName, qint64 packageSize);
} // namespace texts

struct UpgradeSettings {
    QString appFolder;        // per-user application folder, ends with "/"
    QString programFolder;    // program folder, ends with "/"
    QString programVersion;   // the running program's version text
    QByteArray publicKey;     // 32 bytes; UpdatePublicKey() in the program
    // Only tell about a new release, never fetch or stage it (a program
    // installed from a package, whose files the package manager owns).
    bool announceOnly = false;
};

// The per-user application folder: the platform's per-user data folder +
// "/Quorvel/" (on Linux $XDG_DATA_HOME/Quorvel/, by default
// ~/.local/share/Quorvel/).
QString DefaultAppFolder();
// Whether updates are only announced, and start-up never hands one to the
// installer: in the build a package installs (NIMBREL_PACKAGED), whose files
// the package manager owns, and in any installation under a prefix.
bool UpdatesAnnounceOnly(const QString& programFolder);
// The settings of the running program: DefaultAppFolder(), the folder of the
// running program file, NIMBREL_VERSION_TEXT, UpdatePublicKey() and
// UpdatesAnnounceOnly() of that folder.
UpgradeSettings DefaultUpgradeSettings();
// Whether an update waits for the installer ("Update/Update.dat" exists).
bool UpdateWaiting(const QString& appFolder);

struct ReplyResult {
    enum class Next {
        Download, // Timer1 on: something is to be fetched, or everything already is staged
        Retry, // TimerQuery on: the next query one second later
        GiveUp, // show kNoServer as message and close
        UpToDate, // show kUpToDate as message and close
        Announce, // a newer release, announced only: show the status as message and close
        Ignored, // no update in progress: do nothing
    };
    Next next = Next::Ignored;
    QString status;    // the status line (lblMsg) from now on
    QString problem; // why a reply was unusable, in the user's words, or empty
};

struct DownloadJob {
    int row = -1;
    QString address;      // where the package lies
    QString localFile;    // where it is saved
    qint64 expectedSize = 0;
    QString label;        // lblFileName
};

class TUpgradeLogic {
public:
    explicit TUpgradeLogic(UpgradeSettings settings);
    ~TUpgradeLogic();
    TUpgradeLogic(const TUpgradeLogic&) = delete;
    TUpgradeLogic& operator=(const TUpgradeLogic&) = delete;

    // Starts an update. False when one is in progress already (the window was
    // only hidden): nothing changes then.
    bool Begin(const QString& baseAddress);
    bool InProgress() const { return m_inProgress; }

    // Counts a query and tells whether it may go out (at most two a showing).
    bool TakeQuery();
    int QueryCount() const { return m_queryCount; }
    // Base address + "/" + "quorvel_up.htm".
    QString QueryAddress() const;

    // Reads the reply of the update query and schedules the downloads.
    ReplyResult ParseUpdateReply(const QString& reply);
    // The same for a reply that carries the tag of the query it answers:
    // one sent in an earlier showing is Ignored.
    ReplyResult ParseUpdateReply(const QString& reply, const QString& queryTag);
    // Names the queries of this showing (new at every Begin).
    const QString& QueryTag() const { return m_queryTag; }

    // The next package to fetch, which becomes the current file; none when
    // every row is done.
    std::optional<DownloadJob> NextDownload();
    // Every row is done and something was staged (in this or an earlier
    // showing): "Update.dat" may be written.
    bool AllFetched() const;
    // Writes "Update/Update.lst" (the signed list) and "Update/Update.dat".
    // Throws FileError.
    void WriteUpdateList();

    // The current file's package arrived whole: checks its digest, unpacks it,
    // checks the unpacked file's digest and size, stages it and records it.
    // False (with the reason in *problem) when any check fails: then nothing of
    // it is staged or recorded and the package is deleted.
    bool PackageArrived(QString* problem = nullptr);
    // The current file's download failed or was cancelled: removes what of
    // the package arrived.
    void PackageFailed();

    // Percentages for the gauges: the current file and all scheduled files.
    std::pair<int, int> Progress(qint64 receivedOfCurrent) const;

    // Ends the update (the window closed): saves the download record when it
    // holds rows and releases the list. Further completions are ignored.
    void End();

    // State, for the window and the tests.
    TDataTable* List() const { return m_list.get(); }
    TDataTable* DownRecord() const { return m_record.get(); }
    int CurrentFile() const { return m_current; }
    qint64 BytesToFetch() const { return m_bytesToFetch; }
    qint64 BytesFetched() const { return m_bytesFetched; }
    int FilesFetched() const { return m_filesFetched; }
    QString StagingFolder() const;     // appFolder + "Update/"
    const UpgradeSettings& Settings() const { return m_settings; }

private:
    bool RowCurrentInstalled(int row) const;
    bool RowStagedEarlier(int row) const;
    QString PackagePath(int row) const;
    QString StagedPath(int row) const;

    UpgradeSettings m_settings;
    bool m_inProgress = false;
    QString m_baseAddress;
    QString m_queryTag;
    QString m_signedList;
    std::unique_ptr<TDataTable> m_list;
    std::unique_ptr<TDataTable> m_record;
    int m_queryCount = 0;
    int m_current = -1;
    qint64 m_currentSize = 0;
    qint64 m_bytesToFetch = 0;
    qint64 m_bytesFetched = 0;
    int m_filesFetched = 0;
    int m_stagedEarlier = 0;
};

// Where a release's packages lie: base + "/upgrade/" + release folder + "/".
QString ReleasePageAddress(const QString& baseAddress, const QString& releaseFolder);

// The address of a row's package: base + "/upgrade/" + release folder + "/"
// [+ extra segment + "/"] + sub-folder + package name, each part
// percent-encoded and the sub-folder's "\" written as "/".
QString PackageAddress(const QString& baseAddress, const QString& releaseFolder, const QString& subFolder,
                       const QString& packageName, const QString& extraSegment);

} // namespace upd
} // namespace nimbrel
