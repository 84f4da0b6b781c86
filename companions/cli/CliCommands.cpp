#include "companions/cli/CliCommands.h"


#include "backup/BackupStore.h"
#include "backup/RestoreData.h"
#include "companions/cli/PasswordInput.h"
#include "contacts/ContactImportExport.h"
#include "contacts/ContactSchema.h"
#include "contacts/ContactStore.h"
#include "contacts/VCardImportExport.h"
#include "core/Config.h"
#include "core/DataTable.h"
#include "core/FileUtils.h"
#include "core/Global.h"
#include "core/Password.h"
#include "core/SecureBytes.h"
#include "core/SyncFolder.h"
#include "passbox/PassboxExport.h"
#include "passbox/PassboxImport.h"
#include "passbox/PassboxStore.h"
#include "passbox/PasswordGenerator.h"
#include "platform/Paths.h"
#include "core/WriterId.h"
#include "platform/FileLock.h"
#include "settings/PasswordChange.h"
#include "sync/carddav/SyncEngine.h"
#include "ui/widgets/DataTreeModel.h"
#include "core/Error.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace nimbrel::cli {

namespace {

// ---- Output ---------------------------------------------------------------

void Write(FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}
void Out(const QString& line) { Write(stdout, line + QLatin1Char('\n')); }
void Err(const QString& line) { Write(stderr, line + QLatin1Char('\n')); }
void OutJson(const QJsonValue& value)
{
    // A QJsonDocument holds an array or an object; another kind of value would come out as {}. The
    // compact form keeps one result on one line.
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    Write(stdout, QString::fromUtf8(doc.toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

// ---- Command line ---------------------------------------------------------

struct Options {
    QStringList words;        // command words and arguments
    QStringList given;        // names of the options given, without "--"
    bool help = false;
    bool json = false;
    bool force = false;
    bool showPassword = false;
    bool version = false;
    QString format;
    QString policy;
    bool excludeSimilar = false;
    QString duplicates;
    QString length;
    QString wordCount;
    QString separator;
    QString classes;
    QString group; // export --group PATH
    QString vcardVersion; // export --vcard-version 3|4
    QString fingerprint; // sync-setup --fingerprint: the certificate the user confirmed
};

// The options every command may be given; each command says which of them
// it takes. An option either takes a value or is a switch.
struct KnownOption {
    const char* name;
    QString Options::*value = nullptr;
    bool Options::*flag = nullptr;
};
constexpr KnownOption kKnownOptions[] = {
    {"format", &Options::format},
    {"policy", &Options::policy},
    {"duplicates", &Options::duplicates},
    {"length", &Options::length},
    {"words", &Options::wordCount},
    {"separator", &Options::separator},
    {"classes", &Options::classes},
    {"group", &Options::group},
    {"vcard-version", &Options::vcardVersion},
    {"fingerprint", &Options::fingerprint},
    {"exclude-similar", nullptr, &Options::excludeSimilar},
    {"json", nullptr, &Options::json},
    {"force", nullptr, &Options::force},
    {"show-password", nullptr, &Options::showPassword},
    {"version", nullptr, &Options::version},
};

QString OptionAsTyped(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// Says in the user's words why the parser refused the arguments: an unknown
// option, a value given to a switch, or a value missing at the end.
void ExplainRefusal(const QCommandLineParser& parser, const QStringList& args)
{
    if (!parser.unknownOptionNames().isEmpty()) {
        Err(QStringLiteral("未知选项：%1").arg(OptionAsTyped(parser.unknownOptionNames().constFirst())));
        return;
    }
    for (const QString& a : args) {
        if (a == QLatin1String("--"))
            break;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (!a.startsWith(QLatin1String("--")) || eq <= 2)
            continue;
        const QString name = a.mid(2, eq - 2);
        const bool isSwitch = name == QLatin1String("help")
            || std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                           [&](const KnownOption& known) { return known.flag && name == QLatin1String(known.name); });
        if (isSwitch) {
            Err(QStringLiteral("未知选项：%1").arg(a));
            return;
        }
    }
    if (!args.isEmpty() && args.constLast().startsWith(QLatin1String("--"))) {
        Err(QStringLiteral("选项 %1 缺少取值。").arg(args.constLast()));
        return;
    }
    // Qt's own wording is English: the user reads where to look instead.
    Err(QStringLiteral("无法识别命令行参数。运行 nimbrel-cli --help 查看用法。"));
}

// Parses the arguments; false (with a message) for an unknown option or a
// missing value. "--" ends the options, so a search text may begin with "-".
bool ParseArgs(const QStringList& args, Options& o)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOption(help);
    for (const KnownOption& known : kKnownOptions) {
        QCommandLineOption option(QString::fromLatin1(known.name));
        if (known.value)
            option.setValueName(QStringLiteral("value"));
        parser.addOption(option);
    }
    if (!parser.parse(QStringList{QStringLiteral("nimbrel-cli")} + args)) {
        // A value given to a switch is refused as the unknown option it is
        // (--json=1), before the parser's own texts, which are English.
        ExplainRefusal(parser, args);
        return false;
    }
    o.words = parser.positionalArguments();
    o.help = parser.isSet(help);
    for (const KnownOption& known : kKnownOptions) {
        const QString name = QString::fromLatin1(known.name);
        if (!parser.isSet(name))
            continue;
        if (known.value)
            o.*known.value = parser.value(name);
        else
            o.*known.flag = true;
    }
    for (const QString& name : parser.optionNames()) {
        if (name != QLatin1String("h") && name != QLatin1String("help") && !o.given.contains(name))
            o.given << name;
    }
    return true;
}

// ---- Paths of tree nodes --------------------------------------------------

// A node text as one path step: "\" and "/" are written "\\" and "\/", line
// breaks "\n" and "\r", so every path is one line and splits unambiguously.
QString EscapeStep(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QLatin1String("\\\\"); break;
        case '/': out += QLatin1String("\\/"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

// Climbs from the node to the top and puts each step in front, so the names end up top first: an
// entry Bank in a category Home gives "Home/Bank". A path need not be unique; PassboxShow deals
// with several nodes of the same path.
QString NodePath(const TDataTreeNode* node)
{
    QStringList steps;
    for (const TDataTreeNode* p = node; p; p = p->Parent())
        steps.prepend(EscapeStep(p->Text()));
    return steps.join(QLatin1Char('/'));
}

// A path as typed, without the "/" that marks a group.
QString WithoutGroupMark(QString path)
{
    if (!path.endsWith(QLatin1Char('/')))
        return path;
    // A slash after an odd number of backslashes is an escaped one and belongs to the name.
    // "Home/" loses its slash; "a\/" has one backslash and stays; "a\\/" has two, an escaped
    // backslash and then a real mark, and loses the mark.
    int backslashes = 0;
    for (qsizetype i = path.size() - 2; i >= 0 && path[i] == QLatin1Char('\\'); --i)
        ++backslashes;
    if (backslashes % 2 == 0)
        path.chop(1);
    return path;
}

// The words printed as "kind" in the JSON output, one for a node that is a group and one for the
// rest.
struct KindNames {
    QString group;
    QString item;
};
const KindNames kContactKinds{QStringLiteral("group"), QStringLiteral("contact")};
const KindNames kPassboxKinds{QStringLiteral("category"), QStringLiteral("entry")};

// One node per line: its path, a group's with a "/" at its end; or, with
// --json, an array of {path, kind, row}.
void PrintNodes(const TDataTreeModel& model, const std::vector<int>& positions, const KindNames& kinds, bool json)
{
    if (json) {
        // No positions give an empty array here, and no output at all in the text form below. The
        // path carries no closing "/" in JSON, as kind tells groups apart.
        QJsonArray array;
        for (const int k : positions) {
            const TDataTreeNode* node = model.NodeByAbsoluteIndex(k);
            array.append(QJsonObject{{QStringLiteral("path"), NodePath(node)},
                                     {QStringLiteral("kind"), node->IsGroup() ? kinds.group : kinds.item},
                                     {QStringLiteral("row"), node->GetIndex()}});
        }
        OutJson(array);
        return;
    }
    QString text;
    for (const int k : positions) {
        const TDataTreeNode* node = model.NodeByAbsoluteIndex(k);
        text += NodePath(node);
        if (node->IsGroup())
            text += QLatin1Char('/');
        text += QLatin1Char('\n');
    }
    Write(stdout, text);
}

std::vector<int> AllPositions(const TDataTreeModel& model)
{
    std::vector<int> all(static_cast<size_t>(model.NodeCount()));
    for (int k = 0; k < model.NodeCount(); ++k)
        all[static_cast<size_t>(k)] = k;
    return all;
}

// Every hit of a page's search, walking from hit to hit as repeated searches
// do, from the first node to the last.
std::vector<int> AllHits(const std::function<int(int)>& findFrom)
{
    std::vector<int> hits;
    // Each search starts one past the last hit: with hits at 2 and 5 the calls are findFrom(0),
    // findFrom(3) and findFrom(6). The loop ends on a negative result, so findFrom must return one
    // when the start is past the last node, and must not return a position before its start.
    for (int k = findFrom(0); k >= 0; k = findFrom(k + 1))
        hits.push_back(k);
    return hits;
}

// ---- Session --------------------------------------------------------------

const QString kRunningMessage = QStringLiteral("Nimbrel 正在运行，数据未作任何改动。请先退出程序再执行此命令。");

// True when a restore cut off earlier left its traces beside the data folder
// (the unpacked folder or the journal named in backup/RestoreData.h).
bool InterruptedRestoreTraces(const QString& dataFolder)
{
    // Cleaning drops the closing separator: "/a/Data/" becomes "/a/Data", so the names tested are
    // "/a/Data.restoring" and "/a/Data.restore-journal", beside the folder and not inside it.
    const QString data = QDir::cleanPath(QDir(dataFolder).absolutePath());
    return QFileInfo::exists(data + QStringLiteral(".restoring")) ||
           QFileInfo::exists(data + QStringLiteral(".restore-journal"));
}

// The instance lock of the data folder, held exclusively by a command that
// replaces the whole data folder (restore) or finishes an interrupted one.
// Commands that write a store (the sync too) do not take it: they write
// beside the running program under the save lock, and the program merges
// what they wrote. While it is held, the command line's own lock says who
// holds it, so a program started meanwhile tells the user why it ends.
class InstanceLock {
public:
    InstanceLock() : m_commandLine(CommandLineLockPath(Global().dataFolder)), m_lock(InstanceLockPath(Global().dataFolder)) {}
    // True when another holder (the program, a restore) has the lock now.
    // Only looks.
    static bool HeldElsewhere() { return FileLock::IsHeldElsewhere(InstanceLockPath(Global().dataFolder)); }
    // ExitOk once held; otherwise the message is written and the status returned.
    int Acquire(const QString& busyMessage = kRunningMessage)
    {
        // Taken first and let go last (members end in reverse order), so a
        // program that finds the instance lock held finds this one too. Only
        // a note: a command line lock that cannot be made stops nothing.
        m_commandLine.TryLock();
        switch (m_lock.TryLock()) {
        case FileLock::Result::Acquired:
            return ExitOk;
        case FileLock::Result::Busy:
            m_commandLine.Unlock();
            Err(busyMessage);
            return ExitProgramRunning;
        case FileLock::Result::Failed:
            break;
        }
        m_commandLine.Unlock();
        Err(m_lock.ErrorText() + QStringLiteral("\n数据未作任何改动。"));
        return ExitFailed;
    }

private:
    FileLock m_commandLine;
    FileLock m_lock;
};

// The folders, the configuration record and, after the password test, the
// session key of one command run.
class Session {
public:
    // Runs on each way out of RunCli once the session exists, including after a failed Open. The
    // key is cleared in both places: the copy kept here and the one kept outside this class.
    ~Session()
    {
        WipeString(m_sessionKey);
        ClearSessionKey();
    }

    const QString& DataFolder() const { return Global().dataFolder; }
    const QString& Salt() const { return Global().passwordSalt; }
    const QString& StoredHash() const { return Global().storedHash; }
    const QString& SessionKey() const { return m_sessionKey; }
    // The command line's identity in the stores' version vectors, the same
    // for every run on this device.
    RowId WriterId() const { return DeviceWriterId(Global().appFolder, WriterRole::CommandLine); }

    // Reads the configuration record (never creating one) and tests the
    // typed password against it as the login does.
    int Open()
    {
        GlobalValues& g = Global();
        const QString configPath = ConfigPath(g.deviceDataFolder);
        // A restore or a password change cut off halfway is finished first,
        // as the program's start does, so both passwords' halves never meet
        // a command. It writes, so only while the program is not running (it
        // finished them itself at its start).
        const bool changePending = QFileInfo::exists(PasswordChangeRecordPath(g.dataFolder));
        std::optional<InstanceLock> recoveryLock;
        if (InterruptedRestoreTraces(g.dataFolder) || changePending) {
            recoveryLock.emplace();
            if (const int code = recoveryLock->Acquire(); code != ExitOk)
                return code;
            RecoverInterruptedRestore(g.dataFolder);
        }
        if (!QFileInfo(configPath).isFile()) {
            if (QFileInfo::exists(configPath))
                Err(QStringLiteral("配置文件“%1”不是普通文件（可能是文件夹），无法读取。数据未作任何改动。")
                        .arg(Native(configPath)));
            else
                Err(QStringLiteral("没有找到配置文件“%1”。请先运行一次 Nimbrel。").arg(Native(configPath)));
            return ExitDamaged;
        }
        try {
            g.config = OpenConfiguration(g.deviceDataFolder, 0, InitialPassword());
        } catch (const DataTableError& e) {
            Err(QStringLiteral("无法读取配置文件“%1”：%2").arg(Native(configPath), e.userMessage()));
            return ExitDamaged;
        }
        if (const QStringList conflicts = KeyFileConflicts(g.dataFolder); !conflicts.isEmpty()) {
            // Two devices changed the password at once: only the program
            // asks which one is current, and nothing writes until then.
            Err(QStringLiteral("登录密码在两台设备上同时被修改过（密钥文件的冲突副本：%1）。"
                               "请先启动 Nimbrel 并输入现在使用的密码。数据未作任何改动。")
                    .arg(Native(conflicts.join(QStringLiteral("、")))));
            return ExitDamaged;
        }
        try {
            AttachKeyFile(*g.config, g.dataFolder, false);
        } catch (const std::exception& e) {
            Err(QStringLiteral("无法读取或写入密钥文件“%1”：%2").arg(Native(KeyFilePath(g.dataFolder)), ErrorText(e)));
            return ExitDamaged;
        }
        if (recoveryLock) {
            const RecoveryResult recovery = RecoverPasswordChange(*g.config, g.dataFolder);
            if (!recovery.ok) {
                Err(recovery.message);
                return ExitDamaged;
            }
        }
        recoveryLock.reset();
        g.passwordSalt = g.config->GetProp(slot::PasswordSalt).GetText();
        g.storedHash = StoredPasswordHash(*g.config);
        g.loginKdf = ReadLoginKdf(*g.config);
        if (!g.loginKdf.scheme.isEmpty() && !g.loginKdf.IsCurrent()) {
            Err(QStringLiteral("配置文件“%1”中的登录参数已损坏，无法验证密码。数据未作任何改动。").arg(Native(configPath)));
            return ExitDamaged;
        }
        if (g.storedHash.trimmed().isEmpty()) {
            Err(QStringLiteral("配置文件“%1”中没有登录密码。").arg(Native(configPath)));
            return ExitDamaged;
        }

        std::optional<QString> typed = ReadPassword(QStringLiteral("请输入登录密码："));
        if (!typed) {
            Err(QStringLiteral("没有读到登录密码：请在终端输入，或由标准输入给出一行。"));
            return ExitWrongPassword;
        }
        // Either scheme: the CLI reads both and leaves the move to the
        // program's next login.
        const bool admitted = AdmitPassword(*typed);
        ScrubPassword(*typed);
        if (!admitted) {
            Err(QStringLiteral("密码错误。"));
            return ExitWrongPassword;
        }
        m_sessionKey = SessionKeyText();
        return ExitOk;
    }

private:
    QString m_sessionKey;
};


// Messages and questions of the import and export, on the terminal.
class CliContactsUi : public IContactsUi {
public:
    explicit CliContactsUi(bool overwrite) : m_overwrite(overwrite) {}
    void ShowMsg(const QString& text) override { Err(text); }
    bool Confirm(const QString& text) override
    {
        // Nothing is asked on the terminal: the answer is fixed by the value given at
        // construction, so a script never stops at a question.
        if (m_overwrite)
            return true;
        Err(text + QStringLiteral(" 未覆盖；要覆盖请加 --force。"));
        return false;
    }

private:
    bool m_overwrite;
};

// Opens the contact store; false (with the message) when the file cannot be read.
// How a command opens a store: to read it, or to write it back. A writer
// takes the save lock before the read and keeps it until the store goes, so
// another command writing at the same time reads what this one wrote.
enum class StoreAccess { Read, Write };

// Opens one store through `open`. ExitOk, or the status with the message
// written: a lock held too long by another writer (or one that cannot be
// made) fails, anything else is a store that cannot be read.
int OpenStoreFor(const QString& storeTitle, const std::function<void()>& open)
{
    try {
        open();
        return ExitOk;
    } catch (const DataTableError& e) {
        Err(QStringLiteral("无法打开%1：%2").arg(storeTitle, e.userMessage()));
        return e.reason() == DataTableError::Reason::Locked ? ExitFailed : ExitDamaged;
    }
}

int OpenContacts(TContactStore& store, const Session& s, StoreAccess access = StoreAccess::Read)
{
    store.LeaveToExit();
    store.SetWriterId(s.WriterId());
    return OpenStoreFor(QStringLiteral("通讯录"), [&] { store.OpenStore(s.SessionKey(), access == StoreAccess::Write); });
}

int OpenPassbox(TPassboxStore& store, const Session& s, StoreAccess access = StoreAccess::Read)
{
    store.LeaveToExit();
    store.SetWriterId(s.WriterId());
    return OpenStoreFor(QStringLiteral("密码箱"), [&] {
        if (!store.OpenStore(s.DataFolder(), s.Salt(), s.SessionKey(), access == StoreAccess::Write))
            throw DataTableError(DataTableError::Reason::NoKey, s.DataFolder(), QStringLiteral("没有登录密码"));
    });
}

// ---- Commands -------------------------------------------------------------

int ContactsExportVCard(const Session& s, const Options& o)
{
    auto store = std::make_unique<TContactStore>(s.DataFolder(), s.Salt());
    if (const int status = OpenContacts(*store, s); status != ExitOk)
        return status;
    VCardExportOptions options;
    options.version = o.vcardVersion == QLatin1String("4") ? VCardVersion::V4 : VCardVersion::V3;
    auto findGroup = [&](const TContactStore& from) {
        options.groupRow = o.group.isEmpty() ? -1 : FindGroupByPath(from, o.group);
        return o.group.isEmpty() || options.groupRow >= 0;
    };
    if (!findGroup(*store)) {
        Err(ContactMsg::GroupNotFound(o.group));
        return ExitNotFound;
    }
    // Contacts without a UID get one that is kept in the store, so this
    // export writes the store: under the save lock, from a fresh read.
    if (CountMissingUids(*store, options) > 0) {
        store = std::make_unique<TContactStore>(s.DataFolder(), s.Salt());
        if (const int status = OpenContacts(*store, s, StoreAccess::Write); status != ExitOk)
            return status;
        if (!findGroup(*store)) {
            Err(ContactMsg::GroupNotFound(o.group));
            return ExitNotFound;
        }
    }
    CliContactsUi ui(o.force);
    const QString target = QFileInfo(o.words[2]).absoluteFilePath();
    if (!ExportVCard(*store, target, options, ui))
        return ExitFailed;
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("file"), Native(target)}});
    return ExitOk;
}

int ContactsExport(const Session& s, const Options& o)
{
    if (o.format == QLatin1String("vcard"))
        return ContactsExportVCard(s, o);
    TContactStore store(s.DataFolder(), s.Salt());
    if (const int status = OpenContacts(store, s); status != ExitOk)
        return status;
    const int format = o.format == QLatin1String("html") ? ExportFormatHtml : ExportFormatText;
    CliContactsUi ui(o.force);
    const QString target = QFileInfo(o.words[2]).absoluteFilePath();
    // Reading only: the store is released without saving.
    if (!ExportContacts(store, target, format, ui))
        return ExitFailed;
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("file"), Native(target)}});
    return ExitOk;
}

// The csv file of `contacts import`, read while the password is asked and
// tested: neither needs the other. What the read found (a header that will
// not do, a file that cannot be read) is told only after the login passed,
// where it was told before; a login that fails stops the read.
class ContactsImportReadAhead {
public:
    explicit ContactsImportReadAhead(const QString& file) : m_file(file) {}
    ~ContactsImportReadAhead()
    {
        m_stop = true;
        if (m_done.valid())
            m_done.wait();
    }
    ContactsImportReadAhead(const ContactsImportReadAhead&) = delete;
    ContactsImportReadAhead& operator=(const ContactsImportReadAhead&) = delete;

    void Start()
    {
        try {
            m_done = std::async(std::launch::async, [this] { Read(); });
        } catch (const std::system_error&) {
            // No thread to be had: Finish reads the file itself.
        }
    }
    // Waits for the read. The header's messages, to be shown; false when the
    // header will not do (nothing was read then).
    bool Finish(QStringList& messages)
    {
        if (m_done.valid())
            m_done.get();
        else
            Read();
        messages = m_messages;
        return m_chosen;
    }
    const TDataTable& Mapping() const { return *m_mapping; }
    // The lines read, or what made the file unreadable (thrown again).
    ImportFileRead TakeLines()
    {
        if (m_error)
            std::rethrow_exception(m_error);
        return std::move(m_lines);
    }

private:
    class Messages : public IContactsUi {
    public:
        explicit Messages(QStringList& out) : m_out(out) {}
        void ShowMsg(const QString& text) override { m_out.append(text); }
        bool Confirm(const QString&) override { return false; }

    private:
        QStringList& m_out;
    };
    class StopWhenAsked : public IImportProgress {
    public:
        explicit StopWhenAsked(const std::atomic<bool>& stop) : m_stop(stop) {}
        bool ImportProgress(qint64, qint64) override { return !m_stop; }

    private:
        const std::atomic<bool>& m_stop;
    };

    void Read()
    {
        Messages ui(m_messages);
        if (!ChooseImportFile(m_file, *m_mapping, ui))
            return;
        m_chosen = true;
        // An unmapped name: the import refuses it before it takes the lines.
        if (m_mapping->GetItem(0)->Value(MappingCol::Position) < 0)
            return;
        StopWhenAsked progress(m_stop);
        try {
            m_lines = ReadImportFile(*m_schema, m_file, *m_mapping, &progress);
        } catch (const FileError&) {
            m_error = std::current_exception();
        }
    }

    const QString m_file;
    // The captions and data columns of the fields are the same for every
    // installation: the schema's salt is only its table's key argument.
    const std::unique_ptr<TDataTable> m_schema = BuildFieldSchema(QString());
    const std::unique_ptr<TDataTable> m_mapping = MakeMappingTable(*m_schema);
    std::atomic<bool> m_stop = false;
    QStringList m_messages;
    bool m_chosen = false;
    ImportFileRead m_lines;
    std::exception_ptr m_error;
    std::future<void> m_done;
};

QString ImportFilePath(const Options& o)
{
    return QFileInfo(o.words[2]).absoluteFilePath();
}

bool IsVCardImport(const Options& o, const QString& file)
{
    return o.format == QLatin1String("vcard") || (o.format.isEmpty() && IsVCardPath(file));
}

// `ahead`: the csv file's read, begun before the login (one is begun here
// when there is none).
int ContactsImport(const Session& s, const Options& o, ContactsImportReadAhead* ahead)
{
    int policy = DuplicateSkip;
    if (o.policy == QLatin1String("overwrite"))
        policy = DuplicateOverwrite;
    else if (o.policy == QLatin1String("add"))
        policy = DuplicateAddNew;

    TContactStore store(s.DataFolder(), s.Salt());
    if (const int status = OpenContacts(store, s, StoreAccess::Write); status != ExitOk)
        return status;
    CliContactsUi ui(false);
    const QString file = ImportFilePath(o);
    if (IsVCardImport(o, file)) {
        const VCardImportRun run = StartVCardImport(store, file, policy, ui);
        if (!run.started)
            return ExitFailed;
        try {
            store.SaveStore();
        } catch (const DataTableError& e) {
            Err(QStringLiteral("无法保存通讯录：%1").arg(e.userMessage()));
            return ExitFailed;
        }
        if (o.json) {
            QJsonArray unmapped;
            for (const auto& [name, count] : run.result.unmapped)
                unmapped.append(QJsonObject{{QStringLiteral("property"), name}, {QStringLiteral("count"), count}});
            OutJson(QJsonObject{{QStringLiteral("added"), run.result.added},
                                {QStringLiteral("updated"), run.result.updated},
                                {QStringLiteral("failed"), run.result.failed},
                                {QStringLiteral("skippedEmpty"), run.result.skippedEmpty},
                                {QStringLiteral("skippedDuplicate"), run.result.skippedDuplicate},
                                {QStringLiteral("unmapped"), unmapped},
                                {QStringLiteral("errors"), QJsonArray::fromStringList(run.result.errors)}});
        }
        return ExitOk;
    }
    std::optional<ContactsImportReadAhead> here;
    if (!ahead) {
        here.emplace(file);
        here->Start();
        ahead = &*here;
    }
    QStringList messages;
    const bool chosen = ahead->Finish(messages);
    for (const QString& text : messages)
        ui.ShowMsg(text);
    if (!chosen)
        return ExitFailed;
    const ImportRun run = StartImport(store, file, ahead->Mapping(), policy, ui, [ahead] { return ahead->TakeLines(); });
    if (!run.started || (!run.saved && !run.result.cancelled))
        return ExitFailed;
    if (o.json) {
        // The first failed lines by number, with why (the rest are counted only).
        QJsonArray failedLines;
        for (const ImportFailure& f : run.result.failures)
            failedLines.append(QJsonObject{{QStringLiteral("line"), f.line}, {QStringLiteral("reason"), f.reason}});
        OutJson(QJsonObject{{QStringLiteral("imported"), run.result.imported},
                            {QStringLiteral("failed"), run.result.failed},
                            {QStringLiteral("failedLines"), failedLines},
                            {QStringLiteral("skippedEmpty"), run.result.skippedEmpty},
                            {QStringLiteral("skippedDuplicate"), run.result.skippedDuplicate}});
    }
    return ExitOk;
}

// A csv file is read while the password is tested; a vCard file after it.
std::function<int(const Session&)> StartContactsImport(const Options& o)
{
    const QString file = ImportFilePath(o);
    if (IsVCardImport(o, file))
        return {};
    auto ahead = std::make_shared<ContactsImportReadAhead>(file);
    ahead->Start();
    return [ahead, &o](const Session& s) { return ContactsImport(s, o, ahead.get()); };
}

// ---- CardDAV sync ---------------------------------------------------------

QString SyncStatePath(const Session& /*session*/)
{
    // This device's own folder, never a data location other devices sync.
    return Global().deviceDataFolder + QString::fromLatin1(carddav::kSyncFileName);
}

int ServerFailure(const carddav::DavError& e)
{
    Err(e.userMessage());
    if (e.kind() == carddav::DavFailure::Certificate && !e.fingerprint().isEmpty())
        Err(QStringLiteral("证书的 SHA-256 指纹：%1\n核对无误后用 contacts sync-setup 加 --fingerprint %1 确认。")
                .arg(e.fingerprint()));
    return ExitServer;
}

int ContactsSyncSetup(const Session& s, const Options& o)
{
    const QUrl url(o.words[2], QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        Err(QStringLiteral("服务器地址“%1”无效，应以 https:// 开头。").arg(o.words[2]));
        return ExitUsage;
    }
    std::optional<QString> password = ReadPassword(QStringLiteral("请输入服务器密码："));
    if (!password) {
        Err(QStringLiteral("没有读到服务器密码：请在终端输入，或由标准输入的第二行给出。"));
        return ExitFailed;
    }
    carddav::SyncState state;
    try {
        state = carddav::LoadSyncState(SyncStatePath(s), s.Salt(), s.SessionKey());
    } catch (const DataTableError& e) {
        // Set aside, never written over: the account is set up anew.
        const QString aside = carddav::SetAsideUnreadableState(SyncStatePath(s));
        if (aside.isEmpty()) {
            Err(QStringLiteral("无法读取同步记录“%1”：%2").arg(Native(SyncStatePath(s)), e.userMessage()));
            ScrubPassword(*password);
            return ExitDamaged;
        }
        Err(QStringLiteral("同步记录无法用当前密码读取，已改名为“%1”。").arg(Native(aside)));
    }
    // Another account or address book: what was seen of the old one says
    // nothing about the new one.
    if (state.address != url.toString() || state.user != o.words[3]) {
        state = carddav::SyncState{};
        state.address = url.toString();
        state.user = o.words[3];
    }
    state.password = *password;
    ScrubPassword(*password);
    if (!o.fingerprint.isEmpty())
        state.fingerprint = o.fingerprint;
    state.collection.clear();
    try {
        carddav::DavClient client(carddav::AccountOf(state));
        state.collection = client.Discover().toString();
    } catch (const carddav::DavError& e) {
        return ServerFailure(e);
    }
    try {
        carddav::SaveSyncState(state, SyncStatePath(s), s.Salt(), s.SessionKey());
    } catch (const DataTableError& e) {
        Err(QStringLiteral("无法保存同步记录：%1").arg(e.userMessage()));
        return ExitFailed;
    }
    Err(QStringLiteral("同步帐号已保存，通讯录：%1").arg(QUrl(state.collection).toDisplayString(QUrl::RemoveUserInfo)));
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("collection"), QUrl(state.collection).toDisplayString(QUrl::RemoveUserInfo)}});
    return ExitOk;
}

int ContactsSync(const Session& s, const Options& o)
{
    carddav::SyncState state;
    try {
        state = carddav::LoadSyncState(SyncStatePath(s), s.Salt(), s.SessionKey());
    } catch (const DataTableError& e) {
        Err(QStringLiteral("无法读取同步记录“%1”：%2").arg(Native(SyncStatePath(s)), e.userMessage()));
        return ExitDamaged;
    }
    if (!state.HasAccount()) {
        Err(QStringLiteral("还没有设置同步帐号：请先执行 nimbrel-cli contacts sync-setup URL USER。"));
        return ExitFailed;
    }
    // One sync at a time: the running program syncs by itself ("立即同步").
    // The instance lock is only looked at, never taken: a program started
    // while this sync runs opens as usual, and its saves wait for the save
    // lock the store holds from its read until the sync has written it.
    if (InstanceLock::HeldElsewhere()) {
        Err(kRunningMessage);
        return ExitProgramRunning;
    }
    TContactStore store(s.DataFolder(), s.Salt());
    if (const int status = OpenContacts(store, s, StoreAccess::Write); status != ExitOk)
        return status;
    carddav::SyncOptions options;
    options.statePath = SyncStatePath(s);
    options.keyArgument = s.Salt();
    options.sessionKey = s.SessionKey();
    // A script has nobody to ask: the first sync says what it pairs and goes on.
    options.confirmFirstSync = [](const carddav::SyncPreview& p) {
        Err(QStringLiteral("首次同步：%1 条配对，%2 条上传，%3 条下载。").arg(p.paired).arg(p.up).arg(p.down));
        return true;
    };
    // At a terminal a long download says how far it is, on one line it rewrites.
    if (StderrIsTerminal())
        options.downloadProgress = [](int done, int total) {
            Write(stderr,
                  QStringLiteral("\r正在下载联系人：%1/%2").arg(done).arg(total)
                      + (done == total ? QStringLiteral("\n") : QString()));
        };
    carddav::SyncReport report;
    try {
        carddav::DavClient client(carddav::AccountOf(state));
        report = carddav::RunSync(store, state, client, options);
    } catch (const carddav::DavError& e) {
        try {
            carddav::SaveSyncState(state, SyncStatePath(s), s.Salt(), s.SessionKey());
        } catch (const DataTableError&) {
            // The message of the sync matters more than its note in Sync.dat.
        }
        return ServerFailure(e);
    } catch (const DataTableError& e) {
        Err(QStringLiteral("同步未完成：%1").arg(e.userMessage()));
        return ExitFailed;
    }
    if (o.json) {
        OutJson(QJsonObject{{QStringLiteral("uploaded"), report.uploaded},
                            {QStringLiteral("deleted"), report.deleted},
                            {QStringLiteral("added"), report.added},
                            {QStringLiteral("updated"), report.updated},
                            {QStringLiteral("removed"), report.removed},
                            {QStringLiteral("conflicts"), report.conflicts}});
    } else {
        Out(carddav::SyncSummary(report));
    }
    return ExitOk;
}

int ContactsListOrSearch(const Session& s, const Options& o, bool search)
{
    TContactStore store(s.DataFolder(), s.Salt());
    if (const int status = OpenContacts(store, s); status != ExitOk)
        return status;
    TDataTreeModel model;
    model.SetTable(store.Table());
    model.Load();
    std::vector<int> shown;
    if (search) {
        const QString text = o.words[2];
        // The contacts page's search: every field column, as stored, but
        // not the vCard UID.
        shown = AllHits([&](int start) { return model.FindText(text, start, NodeCol::Name, Columns({kContactUidColumn})); });
    } else {
        shown = AllPositions(model);
    }
    PrintNodes(model, shown, kContactKinds, o.json);
    model.SetTable(nullptr);
    if (search && shown.empty()) {
        Err(QStringLiteral("没有找到“%1”。").arg(o.words[2]));
        return ExitNotFound;
    }
    return ExitOk;
}

// Row indexes in the tree's depth-first order.
std::vector<int> TreeRows(const TDataTreeModel& model)
{
    // Maps a position in the tree to a row in the table. If the nodes in tree order hold rows 0, 3
    // and 1, position 1 stands for row 3.
    std::vector<int> rows(static_cast<size_t>(model.NodeCount()));
    for (int k = 0; k < model.NodeCount(); ++k)
        rows[static_cast<size_t>(k)] = model.NodeByAbsoluteIndex(k)->GetIndex();
    return rows;
}

int PassboxListOrSearch(const Session& s, const Options& o, bool search)
{
    TPassboxStore store;
    if (const int status = OpenPassbox(store, s); status != ExitOk)
        return status;
    TDataTreeModel model;
    model.SetTable(store.Table());
    model.Load();
    std::vector<int> shown;
    if (search) {
        const QString text = o.words[2];
        const std::vector<int> rows = TreeRows(model);
        // The password box page's search: never the sealed password column.
        shown = AllHits([&](int start) { return PassboxFindNext(*store.Table(), rows, start, text); });
    } else {
        shown = AllPositions(model);
    }
    PrintNodes(model, shown, kPassboxKinds, o.json);
    model.SetTable(nullptr);
    store.ReleaseStore();
    if (search && shown.empty()) {
        Err(QStringLiteral("没有找到“%1”。").arg(o.words[2]));
        return ExitNotFound;
    }
    return ExitOk;
}

int PassboxShow(const Session& s, const Options& o)
{
    TPassboxStore store;
    if (const int status = OpenPassbox(store, s); status != ExitOk)
        return status;
    TDataTreeModel model;
    model.SetTable(store.Table());
    model.Load();
    const QString wanted = WithoutGroupMark(o.words[2]);
    std::vector<const TDataTreeNode*> found;
    for (int k = 0; k < model.NodeCount(); ++k) {
        const TDataTreeNode* node = model.NodeByAbsoluteIndex(k);
        if (NodePath(node) == wanted)
            found.push_back(node);
    }
    if (found.empty()) {
        Err(QStringLiteral("密码箱中没有“%1”。").arg(o.words[2]));
        store.ReleaseStore();
        return ExitNotFound;
    }
    if (found.size() > 1)
        Err(QStringLiteral("有 %1 个节点的路径都是“%2”，下面显示的是第一个。").arg(found.size()).arg(o.words[2]));

    const TDataTreeNode* node = found.front();
    const TRow& row = *node->GetRow();
    bool opened = true;
    QString password = o.showPassword ? EntryPassword(row, &opened) : QString();
    if (o.showPassword && !opened && !row.Text(passbox::kColPassword).isEmpty())
        Err(QStringLiteral("这个条目的密码无法解密。"));
    if (o.json) {
        QJsonObject entry{{QStringLiteral("path"), NodePath(node)},
                          {QStringLiteral("kind"), node->IsGroup() ? kPassboxKinds.group : kPassboxKinds.item},
                          {QStringLiteral("row"), node->GetIndex()},
                          {QStringLiteral("title"), row.Text(passbox::kColTitle)},
                          {QStringLiteral("account"), row.Text(passbox::kColAccount)},
                          {QStringLiteral("url"), row.Text(passbox::kColUrl)},
                          {QStringLiteral("note"), row.Text(passbox::kColNote)}};
        if (o.showPassword)
            entry.insert(QStringLiteral("password"), password);
        OutJson(entry);
    } else {
        QString text;
        text += QStringLiteral("路径：") + NodePath(node) + QLatin1Char('\n');
        text += QStringLiteral("标题：") + row.Text(passbox::kColTitle) + QLatin1Char('\n');
        text += QStringLiteral("帐号：") + row.Text(passbox::kColAccount) + QLatin1Char('\n');
        text += QStringLiteral("密码：") +
                (o.showPassword ? password : QStringLiteral("（已隐藏，加 --show-password 显示）")) +
                QLatin1Char('\n');
        text += QStringLiteral("网址：") + row.Text(passbox::kColUrl) + QLatin1Char('\n');
        text += QStringLiteral("备注：") + row.Text(passbox::kColNote) + QLatin1Char('\n');
        Write(stdout, text);
    }
    WipeString(password);
    model.SetTable(nullptr);
    store.ReleaseStore();
    return ExitOk;
}

// ---- Password box: generate, import, export ---------------------------------

const QString kDeletePlainFile = QStringLiteral("导入的文件中密码是明文保存的，请立即删除“%1”（例如 shred -u 或 rm）。");

// The generator's settings from the options; an empty text, or the message
// for a usage error.
QString GeneratorFromOptions(const Options& o, GeneratorSettings& s)
{
    bool ok = true;
    if (!o.wordCount.isEmpty() || o.given.contains(QLatin1String("separator"))) {
        s.mode = GeneratorSettings::Mode::Passphrase;
        if (o.given.contains(QLatin1String("length")) || o.given.contains(QLatin1String("classes")) || o.excludeSimilar)
            return QStringLiteral("--words 与 --length、--classes、--exclude-similar 不能同时使用。");
    }
    if (!o.length.isEmpty()) {
        s.length = o.length.toInt(&ok);
        if (!ok)
            return QStringLiteral("--length 应是整数。");
    }
    if (!o.wordCount.isEmpty()) {
        s.words = o.wordCount.toInt(&ok);
        if (!ok)
            return QStringLiteral("--words 应是整数。");
    }
    if (o.given.contains(QLatin1String("separator")))
        s.separator = o.separator;
    if (o.given.contains(QLatin1String("classes"))) {
        s.upper = s.lower = s.digits = s.symbols = false;
        for (const QChar c : o.classes) {
            switch (c.unicode()) {
            case 'u':
                s.upper = true;
                break;
            case 'l':
                s.lower = true;
                break;
            case 'd':
                s.digits = true;
                break;
            case 's':
                s.symbols = true;
                break;
            default:
                return QStringLiteral("--classes 只能由 u（大写）、l（小写）、d（数字）、s（符号）组成。");
            }
        }
    }
    s.excludeLookAlike = o.excludeSimilar;
    return CheckGeneratorSettings(s);
}

int PassboxGenerate(const Options& o)
{
    GeneratorSettings settings;
    const QString problem = GeneratorFromOptions(o, settings);
    if (!problem.isEmpty()) {
        Err(problem);
        Err(QStringLiteral("详见：nimbrel-cli passbox generate --help"));
        return ExitUsage;
    }
    QString password = GeneratePassword(settings);
    const double bits = GeneratorEntropyBits(settings);
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("password"), password}, {QStringLiteral("entropyBits"), bits}});
    else
        Out(password);
    WipeString(password);
    Err(QStringLiteral("熵：%1 位").arg(bits, 0, 'f', 1));
    return ExitOk;
}

int PassboxImport(const Session& s, const Options& o)
{
    const PasswordFileFormat format = PasswordFileFormatFromName(o.format.isEmpty() ? QStringLiteral("auto") : o.format).value();
    const PassboxDuplicates policy = o.duplicates == QLatin1String("keep") ? PassboxDuplicates::Keep : PassboxDuplicates::Skip;
    const QString file = QFileInfo(o.words[2]).absoluteFilePath();
    // The save lock from before the read to the write, so another writer's
    // save cannot fall in between; a running program merges the import.
    TPassboxStore store;
    if (const int status = OpenPassbox(store, s, StoreAccess::Write); status != ExitOk)
        return status;
    ImportCounts counts;
    try {
        const std::optional<ImportedFile> entries = ReadPasswordFile(file, format);
        counts = ApplyImport(*store.Table(), *entries, policy);
    } catch (const PassboxTransferError& e) {
        Err(e.userMessage());
        store.ReleaseStore();
        return ExitFailed;
    }
    try {
        store.CloseStore();
    } catch (const DataTableError& e) {
        Err(QStringLiteral("无法保存密码箱：%1").arg(e.userMessage()));
        store.ReleaseStore();
        return ExitFailed;
    }
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("imported"), counts.imported},
                            {QStringLiteral("skippedDuplicate"), counts.skippedDuplicate},
                            {QStringLiteral("categoriesCreated"), counts.categoriesCreated}});
    Err(QStringLiteral("导入了 %1 个密码项，跳过重复的 %2 个，新建分类 %3 个。")
            .arg(counts.imported)
            .arg(counts.skippedDuplicate)
            .arg(counts.categoriesCreated));
    Err(kDeletePlainFile.arg(Native(file)));
    return ExitOk;
}

int PassboxExport(const Session& s, const Options& o)
{
    const PasswordExportFormat format =
        o.format == QLatin1String("keepass-xml") ? PasswordExportFormat::KeePassXml : PasswordExportFormat::KeePassXcCsv;
    const QString target = QFileInfo(o.words[2]).absoluteFilePath();
    if (QFileInfo::exists(target) && !o.force) {
        Err(QStringLiteral("“%1”已存在，未覆盖；要覆盖请加 --force。").arg(Native(target)));
        return ExitFailed;
    }
    TPassboxStore store;
    if (const int status = OpenPassbox(store, s); status != ExitOk)
        return status;
    ExportCounts counts;
    try {
        counts = ExportPassbox(*store.Table(), target, format);
    } catch (const PassboxTransferError& e) {
        Err(e.userMessage());
        store.ReleaseStore();
        return ExitFailed;
    }
    // Reading only: released without saving.
    store.ReleaseStore();
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("file"), Native(target)}, {QStringLiteral("entries"), counts.entries}});
    Err(QStringLiteral("导出了 %1 个密码项到“%2”。").arg(counts.entries).arg(Native(target)));
    Err(ExportWarningText());
    return ExitOk;
}

int Backup(const Session& s, const Options& o)
{
    const QString folder = QFileInfo(o.words[1]).absoluteFilePath();
    if (!QFileInfo(folder).isDir()) {
        Err(QStringLiteral("备份文件夹“%1”不存在。").arg(Native(folder)));
        return ExitFailed;
    }
    const QString backupFolder = WithTrailingSeparator(folder);
    QString name;
    try {
        // As the program's backup: under the login's archive key, or the
        // original scheme's archive for a folder not yet moved on.
        const SecureBytes archiveKey = SessionArchiveKey();
        if (Global().loginKdf.IsCurrent() && !archiveKey.empty())
            name = MakeBackupWithKey(backupFolder, s.DataFolder(), Global().loginKdf, archiveKey);
        else
            name = MakeBackup(backupFolder, s.DataFolder(), s.StoredHash(), s.Salt());
    } catch (const BackupError& e) {
        Err(e.userMessage());
        return ExitFailed;
    }
    const QString path = Native(QDir(folder).filePath(name));
    if (o.json)
        OutJson(QJsonObject{{QStringLiteral("archive"), path}});
    else
        Out(path);
    Err(QStringLiteral("成功备份到文件: ") + path);
    return ExitOk;
}

// The exit status for an archive that failed its check or its restore.
int StatusOf(const BackupError& e)
{
    using R = BackupError::Reason;
    switch (e.reason()) {
    case R::WrongPassword: return ExitWrongPassword;
    case R::Unrecognised:
    case R::Damaged:
    case R::UnsafePath:
    case R::ReadFailed: return ExitDamaged;
    case R::InUse: return ExitProgramRunning;
    case R::WriteFailed:
    case R::BadTask: return ExitFailed;
    case R::Unprotected: return ExitDamaged;
    }
    return ExitFailed;
}

// Replaces the data folder with the content of a backup archive. Needs no
// configuration record: the archive's own trailer carries the salt and the
// hash fragment of the time of the backup, so this also brings back a data
// folder whose Config.db can no longer be read.
int Restore(const Options& o)
{
    const GlobalValues& g = Global();
    const QString archive = QFileInfo(o.words[1]).absoluteFilePath();
    if (!QFileInfo(archive).isFile()) {
        Err(QStringLiteral("备份文件“%1”不存在或不是文件。").arg(Native(archive)));
        return ExitDamaged;
    }
    ArchiveTrailer trailer;
    try {
        trailer = ReadArchiveTrailer(archive);
    } catch (const BackupError& e) {
        Err(QStringLiteral("“%1”：%2").arg(Native(archive), e.userMessage()));
        return ExitDamaged;
    }

    if (!IsPasswordProtected(trailer)) {
        Err(QStringLiteral("“%1”：%2").arg(Native(archive),
                                          BackupError(BackupError::Reason::Unprotected, archive).userMessage()));
        return ExitDamaged;
    }
    QString archiveHash;
    {
        std::optional<QString> typed = ReadPassword(QStringLiteral("请输入备份时的登录密码："));
        if (!typed) {
            Err(QStringLiteral("没有读到备份时的登录密码：请在终端输入，或由标准输入给出一行。"));
            return ExitWrongPassword;
        }
        const bool matches = CheckArchivePassword(trailer, *typed, &archiveHash);
        ScrubPassword(*typed);
        if (!matches) {
            WipeString(archiveHash);
            Err(QStringLiteral("密码错误。"));
            Err(QStringLiteral("要输入的是备份时的登录密码，数据没有改动。"));
            return ExitWrongPassword;
        }
    }
    struct Wipe {
        QString& text;
        ~Wipe() { WipeString(text); }
    } wipeHash{archiveHash};

    // Held from here to the end, so the program cannot start and open the
    // data folder while it is being replaced.
    InstanceLock lock;
    if (const int status = lock.Acquire(); status != ExitOk)
        return status;
    // And the save lock: a command writing a store lets go of it only once
    // its write is on the disk, and none starts until the restore is done.
    FileLock saves(SaveLockPath(g.dataFolder));
    switch (saves.Lock(std::chrono::seconds(10))) {
    case FileLock::Result::Acquired:
        break;
    case FileLock::Result::Busy:
        Err(QStringLiteral("另一个命令一直在写入数据（锁文件“%1”），没有恢复。请稍后再试。").arg(Native(saves.Path())));
        return ExitFailed;
    case FileLock::Result::Failed:
        Err(saves.ErrorText() + QStringLiteral("\n数据未作任何改动。"));
        return ExitFailed;
    }
    if (!EnsureFolder(g.appFolder)) {
        Err(QStringLiteral("无法创建文件夹“%1”。").arg(Native(g.appFolder)));
        return ExitFailed;
    }
    std::vector<ArchiveEntry> entries;
    RestoreResult result;
    try {
        // The whole archive reads back before anything is touched.
        entries = VerifyArchive(archive, archiveHash);
        if (InterruptedRestoreTraces(g.dataFolder)) {
            RecoverInterruptedRestore(g.dataFolder);
            if (InterruptedRestoreTraces(g.dataFolder)) {
                Err(QStringLiteral("上次被中断的恢复无法处理完毕，没有恢复。请查看“%1”旁边的文件夹。")
                        .arg(Native(g.dataFolder)));
                return ExitFailed;
            }
            Err(QStringLiteral("上次被中断的恢复已先处理完毕。"));
        }
        result = RestoreDataFolder(archive, g.dataFolder, archiveHash);
    } catch (const BackupError& e) {
        Err(QStringLiteral("恢复数据失败：") + e.userMessage());
        return StatusOf(e);
    } catch (const std::exception& e) {
        Err(QStringLiteral("恢复数据失败：") + ErrorText(e));
        return ExitFailed;
    }

    // Success only when every file of the archive is in the data folder now.
    QStringList absent;
    for (const ArchiveEntry& e : entries) {
        const QFileInfo info(QDir(g.dataFolder).filePath(e.path));
        if (!info.isFile() || static_cast<quint64>(info.size()) != e.size)
            absent << e.path;
    }
    const QString safety = result.safetyCopy.isEmpty() ? QString() : Native(result.safetyCopy);
    if (!absent.isEmpty()) {
        Err(QStringLiteral("恢复后的数据文件夹不完整（%1）。").arg(absent.join(QStringLiteral("、"))) +
            (safety.isEmpty() ? QString() : QStringLiteral("原来的数据保留在：") + safety));
        return ExitFailed;
    }

    if (o.json) {
        OutJson(QJsonObject{{QStringLiteral("archive"), Native(archive)},
                            {QStringLiteral("dataFolder"), Native(g.dataFolder)},
                            {QStringLiteral("files"), static_cast<int>(entries.size())},
                            {QStringLiteral("previousData"), safety}});
    } else if (!safety.isEmpty()) {
        Out(safety);
    }
    Err(QStringLiteral("已从备份文件“%1”恢复数据（%2 个文件）到“%3”。")
            .arg(Native(archive))
            .arg(entries.size())
            .arg(Native(g.dataFolder)));
    Err(safety.isEmpty() ? QStringLiteral("恢复前没有数据文件夹。")
                         : QStringLiteral("恢复前的数据文件夹保留在：") + safety);
    if (IsPasswordProtected(trailer))
        Err(QStringLiteral("登录密码现在是备份时的登录密码。"));
    return ExitOk;
}

// What verify found: a damaged file, one under another password and one it
// could not read at all are told apart, since each asks for something else.
enum class FileState { Good, Missing, Damaged, WrongKey, Unreadable };

FileState StateOf(const DataTableError& e)
{
    switch (e.reason()) {
    case DataTableError::Reason::Damaged:
    case DataTableError::Reason::Foreign:
    case DataTableError::Reason::Malformed:
    case DataTableError::Reason::Inconsistent:
        return FileState::Damaged;
    case DataTableError::Reason::WrongKey:
        return FileState::WrongKey;
    default:
        return FileState::Unreadable;
    }
}

struct FileCheck {
    QString name;
    FileState state = FileState::Good;
    QString message;
};

// Opens one data file under the key as its owner opens it, without keeping
// or writing anything.
FileCheck CheckDataFile(const Session& s, const TContactStore& contacts, const QString& path, const QString& shownName)
{
    FileCheck check{shownName, FileState::Good, QString()};
    const QString name = QFileInfo(path).fileName();
    const QFileInfo info(path);
    if (!info.exists()) {
        check.state = FileState::Missing;
        check.message = QStringLiteral("不存在（首次保存前如此）");
        return check;
    }
    if (QDir::cleanPath(path) == QDir::cleanPath(ConfigPath(Global().deviceDataFolder)))
        return check;   // read before the password test
    try {
        if (name == QLatin1String(kContactFileName) || name == QLatin1String(kContactBackupName)) {
            // An empty "Contact.dat" counts as a new address book.
            if (info.size() > 0)
                contacts.MakeContactTable(s.SessionKey())->Load(path);
        } else if (name == PassboxFileName()) {
            TPassboxStore store;
            store.OpenStore(s.DataFolder(), s.Salt(), s.SessionKey());
            store.ReleaseStore();
        } else {
            // Another table of the data folder: under the session key with
            // the salt, or without protection.
            TDataTable keyed(s.Salt(), ColumnSet{});
            keyed.SetMode(TableMode::Encrypted);
            keyed.SetKeyText(s.SessionKey());
            try {
                keyed.Load(path);
            } catch (const DataTableError&) {
                TDataTable plain;
                plain.Load(path);
            }
        }
    } catch (const DataTableError& e) {   // PassboxStoreError too
        check.state = StateOf(e);
        check.message = e.userMessage();
    }
    return check;
}

// The data files of one folder, by name.
QStringList DataFileNames(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.db"), QStringLiteral("*.dat"), QStringLiteral("*.bak")},
                                  QDir::Files | QDir::Hidden, QDir::Name);
}

int Verify(const Session& s, const Options& o)
{
    QStringList names = DataFileNames(s.DataFolder());
    for (const QString& always : {QString::fromLatin1(kContactFileName), PassboxFileName()}) {
        if (!names.contains(always))
            names << always;
    }
    TContactStore contacts(s.DataFolder(), s.Salt());
    std::vector<FileCheck> checks;
    std::map<FileState, int> found;
    const auto check = [&](const QString& path, const QString& shownName) {
        checks.push_back(CheckDataFile(s, contacts, path, shownName));
        ++found[checks.back().state];
    };
    for (const QString& name : names)
        check(QDir(s.DataFolder()).filePath(name), name);
    // Stores in a chosen folder leave this device's own files (its record,
    // the pre-import copy, the sync account) in the device's folder: they are
    // checked there and named by their whole path.
    const QString deviceFolder = DeviceFolderOf(s.DataFolder());
    if (QDir::cleanPath(deviceFolder) != QDir::cleanPath(s.DataFolder())) {
        for (const QString& name : DataFileNames(deviceFolder)) {
            const QString path = QDir(deviceFolder).filePath(name);
            check(path, Native(path));
        }
    }
    struct StateText {
        FileState state;
        const char* json;
        QString word; // the report line's first column
        QString summary; // what the closing message says of such files
    };
    const StateText texts[] = {
        {FileState::Good, "good", QStringLiteral("完好"), QString()},
        {FileState::Missing, "missing", QStringLiteral("缺失"), QString()},
        {FileState::Damaged, "damaged", QStringLiteral("损坏"), QStringLiteral("已损坏")},
        {FileState::WrongKey, "wrongKey", QStringLiteral("密码不符"), QStringLiteral("无法用当前密码打开")},
        {FileState::Unreadable, "unreadable", QStringLiteral("无法读取"), QStringLiteral("无法读取")},
    };
    const auto textOf = [&texts](FileState state) -> const StateText& {
        return *std::find_if(std::begin(texts), std::end(texts), [state](const StateText& t) { return t.state == state; });
    };
    if (o.json) {
        QJsonArray array;
        for (const FileCheck& c : checks) {
            QJsonObject item{{QStringLiteral("file"), c.name},
                             {QStringLiteral("status"), QString::fromLatin1(textOf(c.state).json)}};
            if (!c.message.isEmpty())
                item.insert(QStringLiteral("message"), c.message);
            array.append(item);
        }
        OutJson(array);
    } else {
        for (const FileCheck& c : checks) {
            Out(textOf(c.state).word + QLatin1Char('\t') + c.name
                + (c.message.isEmpty() ? QString() : QLatin1Char('\t') + c.message));
        }
    }
    QStringList problems;
    for (const StateText& t : texts)
        if (!t.summary.isEmpty() && found[t.state] > 0)
            problems << QStringLiteral("%1 个数据文件%2").arg(found[t.state]).arg(t.summary);
    if (!problems.isEmpty()) {
        Err(QStringLiteral("有 ") + problems.join(QStringLiteral("，")) + QStringLiteral("。"));
        return ExitDamaged;
    }
    return ExitOk;
}

// ---- Command table and help -----------------------------------------------

struct Command {
    QString group;           // "contacts", "passbox", or the command itself
    QString name;            // empty for a command of one word
    QStringList arguments;   // names of the required arguments
    QStringList options;     // options it takes besides --json and --help
    bool writes; // changes a store (beside the program)
    QString summary;
    QString details;
    std::function<int(const Session&, const Options&)> run;
    // Commands that work without the configuration record run from here,
    // before any password test.
    std::function<int(const Options&)> runWithoutLogin = {};
    // Replaces the whole data folder: refused beside any other writer too.
    bool replacesData = false;
    // The values --format takes (the first is the default); empty: the
    // address book's formats.
    QStringList formats = {};
    // Writes a store but is refused while the program runs (it syncs by
    // itself).
    bool refusedBesideProgram = false;
    // Work a command begins before the login, while the password is asked
    // and tested (reading its input file); what it returns then runs the
    // command in place of `run`. May return nothing: then `run` runs.
    std::function<std::function<int(const Session&)>(const Options&)> startBeforeLogin = {};
};

QString FormatChoices(const Command& c) { return c.formats.join(QLatin1Char('|')); }

QString Usage(const Command& c)
{
    QString usage = QStringLiteral("nimbrel-cli ") + c.group;
    if (!c.name.isEmpty())
        usage += QLatin1Char(' ') + c.name;
    if (c.options.contains(QLatin1String("format")) && c.formats.isEmpty())
        usage += c.name == QLatin1String("import") ? QStringLiteral(" [--format csv|vcard]")
                                                   : QStringLiteral(" --format csv|html|vcard");
    for (const QString& a : c.arguments)
        usage += QLatin1Char(' ') + a;
    if (c.options.contains(QLatin1String("format")) && !c.formats.isEmpty())
        usage += QStringLiteral(" [--format %1]").arg(FormatChoices(c));
    if (c.options.contains(QLatin1String("duplicates")))
        usage += QStringLiteral(" [--duplicates skip|keep]");
    if (c.options.contains(QLatin1String("length")))
        usage += QStringLiteral(" [--length N] [--classes ulds] [--exclude-similar] | [--words N] [--separator S]");
    if (c.options.contains(QLatin1String("group")))
        usage += QStringLiteral(" [--group PATH] [--vcard-version 3|4]");
    if (c.options.contains(QLatin1String("force")))
        usage += QStringLiteral(" [--force]");
    if (c.options.contains(QLatin1String("policy")))
        usage += QStringLiteral(" [--policy skip|overwrite|add]");
    if (c.options.contains(QLatin1String("show-password")))
        usage += QStringLiteral(" [--show-password]");
    if (c.options.contains(QLatin1String("fingerprint")))
        usage += QStringLiteral(" [--fingerprint SHA256]");
    usage += QStringLiteral(" [--json]");
    return usage;
}

const std::vector<Command>& Commands()
{
    // One command per entry, its words and texts each on a line of their own.
    // clang-format off
    static const std::vector<Command> commands = {
        {QStringLiteral("contacts"), QStringLiteral("export"), {QStringLiteral("FILE")},
         {QStringLiteral("format"), QStringLiteral("force"), QStringLiteral("group"), QStringLiteral("vcard-version")},
         false, QStringLiteral("把全部联系人导出为逗号分隔的文本（csv）、HTML 网页或 vCard 名片文件"),
         QStringLiteral("写出的文件与“通讯录导入导出”对话框导出的相同（UTF-8）。FILE 已存在时不覆盖，\n"
                        "除非加 --force。程序运行时也可导出（导出的是已保存到磁盘的数据）。\n"
                        "vcard：默认 vCard 3.0，--vcard-version 4 写 4.0；--group PATH 只导出该分组\n"
                        "（含其下各级分组）的联系人，PATH 如 同事/公司1。还没有 UID 的联系人导出时\n"
                        "得到一个并存入通讯录；程序运行时也可以，程序在下次保存前合并这些 UID。"),
         ContactsExport},
        {QStringLiteral("contacts"), QStringLiteral("import"), {QStringLiteral("FILE")},
         {QStringLiteral("policy"), QStringLiteral("format")}, true,
         QStringLiteral("从逗号分隔的文本文件或 vCard 名片文件导入联系人"),
         QStringLiteral("扩展名为 .vcf 的文件（或加 --format vcard）按 vCard 读入：同一 UID 的联系人\n"
                        "只更新（overwrite）或保持不变，不会重复添加；CATEGORIES 给出的分组自动建立。\n"
                        "文本文件第一行是字段名，与本软件字段名称相同的字段自动对应，“名称”必须有对应字段。\n"
                        "名称重复时：skip 不导入（默认），overwrite 覆盖，add 仍然新增。\n"
                        "导入前的通讯录复制为 Contact.bak，可在程序的导入对话框中恢复。\n"
                        "程序运行时也可以导入：正在运行的程序在下次保存前合并导入的联系人。"),
         [](const Session& s, const Options& o) { return ContactsImport(s, o, nullptr); },
         {}, false, {}, false, StartContactsImport},
        {QStringLiteral("contacts"), QStringLiteral("sync-setup"), {QStringLiteral("URL"), QStringLiteral("USER")},
         {QStringLiteral("fingerprint")}, true, QStringLiteral("设置与 CardDAV 服务器同步通讯录的帐号"),
         QStringLiteral("URL 是服务器地址（从中查找通讯录）或通讯录本身的地址，须以 https:// 开头\n"
                        "（http:// 只用于本机地址）。标准输入第一行是登录密码，第二行是服务器密码。\n"
                        "先连接服务器找到通讯录，成功后才保存帐号（保存在本机的 Sync.dat 中，用登录密码加密）。\n"
                        "服务器的证书不受信任时显示它的 SHA-256 指纹；核对无误后加 --fingerprint 指纹 再执行一次。"),
         ContactsSyncSetup},
        {QStringLiteral("contacts"), QStringLiteral("sync"), {}, {}, true,
         QStringLiteral("与 CardDAV 服务器同步一次通讯录"),
         QStringLiteral("本机的修改上传，服务器的修改下载；两边都改过的同一字段保留本机的内容，\n"
                        "服务器的版本另存为冲突副本；一边删除、另一边修改的联系人保留修改。\n"
                        "输出上传和下载的条数（--json 为 {\"uploaded\", \"deleted\", \"added\", \"updated\",\n"
                        "\"removed\", \"conflicts\"}）。服务器拒绝或无法连接时退出状态为 7。\n"
                        "程序运行时拒绝执行（退出状态 4）：运行中的程序自己同步（“立即同步”）。"),
         ContactsSync, nullptr, false, {}, true},
        {QStringLiteral("contacts"), QStringLiteral("list"), {}, {}, false,
         QStringLiteral("列出通讯录的全部分组和联系人"),
         QStringLiteral("每行一个节点的路径，按树的顺序；分组以 / 结尾。"),
         [](const Session& s, const Options& o) { return ContactsListOrSearch(s, o, false); }},
        {QStringLiteral("contacts"), QStringLiteral("search"), {QStringLiteral("TEXT")}, {}, false,
         QStringLiteral("在通讯录中搜索"),
         QStringLiteral("与通讯录页面的搜索相同：任一字段含有 TEXT（区分大小写）的分组和联系人，\n"
                        "按树的顺序每行一个路径。没有结果时退出状态为 6。"),
         [](const Session& s, const Options& o) { return ContactsListOrSearch(s, o, true); }},
        {QStringLiteral("passbox"), QStringLiteral("list"), {}, {}, false,
         QStringLiteral("列出密码箱的全部分类和条目"),
         QStringLiteral("每行一个节点的路径，按树的顺序；分类以 / 结尾。不显示任何密码。"),
         [](const Session& s, const Options& o) { return PassboxListOrSearch(s, o, false); }},
        {QStringLiteral("passbox"), QStringLiteral("search"), {QStringLiteral("TEXT")}, {}, false,
         QStringLiteral("在密码箱中搜索"),
         QStringLiteral("与密码箱页面的搜索相同：标题、帐号、网址或备注含有 TEXT（区分大小写）的节点；\n"
                        "密码本身不参与搜索。没有结果时退出状态为 6。"),
         [](const Session& s, const Options& o) { return PassboxListOrSearch(s, o, true); }},
        {QStringLiteral("passbox"), QStringLiteral("show"), {QStringLiteral("PATH")},
         {QStringLiteral("show-password")}, false, QStringLiteral("显示一个条目"),
         QStringLiteral("显示 PATH（与 list 输出的路径相同）所指条目的标题、帐号、网址和备注；\n"
                        "只有加 --show-password 才显示密码。"),
         PassboxShow},
        {QStringLiteral("passbox"),
         QStringLiteral("generate"),
         {},
         {QStringLiteral("length"), QStringLiteral("classes"), QStringLiteral("exclude-similar"), QStringLiteral("words"),
          QStringLiteral("separator")},
         false,
         QStringLiteral("生成一个新密码"),
         QStringLiteral("默认 20 个字符，含大写、小写、数字和符号各至少一个。\n"
                        "--length N       长度 8–128\n"
                        "--classes ulds   所用字符：u 大写、l 小写、d 数字、s 符号（任意组合）\n"
                        "--exclude-similar  不用容易看错的字符 0 O 1 l I |\n"
                        "--words N        改为 N 个英文单词组成的口令短语（3–20，默认 5；全长不超过 128 个字符）\n"
                        "--separator S    口令短语中单词之间的分隔符（默认 -）\n"
                        "密码输出到标准输出，熵（位数）输出到标准错误。随机数全部来自 libsodium。\n"
                        "不需要登录密码，不读写任何数据文件。"),
         nullptr,
         PassboxGenerate},
        {QStringLiteral("passbox"),
         QStringLiteral("import"),
         {QStringLiteral("FILE")},
         {QStringLiteral("format"), QStringLiteral("duplicates")},
         true,
         QStringLiteral("从其他密码管理器或浏览器导出的文件导入密码"),
         QStringLiteral("格式：auto（默认，按文件头识别）、keepass-xml（KeePass 2 / keepassxc-cli export -f xml）、\n"
                        "keepassxc-csv、chrome-csv（Chrome/Edge）、firefox-csv、bitwarden-csv。\n"
                        "分组成为分类（同名分类沿用），没有分组的条目放入分类“导入”。\n"
                        "标题、帐号和网址都相同的条目视为重复：skip 跳过（默认），keep 仍然导入。\n"
                        "文件有任何错误时密码箱不作改动。导入后请删除明文的导出文件。\n"
                        "程序运行时也可以导入：正在运行的程序在下次保存前合并导入的条目。"),
         PassboxImport,
         nullptr,
         false,
         {QStringLiteral("auto"), QStringLiteral("keepass-xml"), QStringLiteral("keepassxc-csv"), QStringLiteral("chrome-csv"),
          QStringLiteral("firefox-csv"), QStringLiteral("bitwarden-csv")}},
        {QStringLiteral("passbox"),
         QStringLiteral("export"),
         {QStringLiteral("FILE")},
         {QStringLiteral("format"), QStringLiteral("force")},
         false,
         QStringLiteral("把整个密码箱导出给其他密码管理器"),
         QStringLiteral("格式：keepassxc-csv（默认，KeePassXC 可导入的 CSV）或 keepass-xml（KeePass 2 XML，\n"
                        "可用 keepassxc-cli import 导入）。文件中全部密码都是明文，用完请立即删除。\n"
                        "内容原样写出；文件只有本人可读。FILE 已存在时不覆盖，除非加 --force。"),
         PassboxExport,
         nullptr,
         false,
         {QStringLiteral("keepassxc-csv"), QStringLiteral("keepass-xml")}},
        {QStringLiteral("backup"), QString(), {QStringLiteral("DIR")}, {}, false,
         QStringLiteral("把全部数据文件备份到文件夹 DIR 中的一个新备份文件"),
         QStringLiteral("与“数据备份和恢复”对话框写出的备份文件相同，受当前登录密码保护，\n"
                        "可在程序中恢复。输出新备份文件的路径。DIR 必须已存在。\n"
                        "程序运行时也可备份，但程序最近约 10 秒内未保存的改动不在其中。"),
         Backup},
        {QStringLiteral("verify"), QString(), {}, {}, false,
         QStringLiteral("检查每个数据文件能否用登录密码打开"),
         QStringLiteral("逐个打开数据文件夹中的数据文件，每行报告一个：完好、缺失、损坏、\n"
                        "密码不符（无法用当前密码打开）或无法读取（例如没有读取权限，或它是文件夹）。\n"
                        "数据在选定的位置（例如同步文件夹）时，本机自己的文件（Config.db、导入前的\n"
                        "副本 Contact.bak、Sync.dat）在本机数据文件夹中检查，以完整路径报告。\n"
                        "有任何文件损坏、密码不符或无法读取时退出状态为 3。不改动任何文件。"),
         Verify},
        {QStringLiteral("restore"), QString(), {QStringLiteral("ARCHIVE")}, {}, true,
         QStringLiteral("用备份文件 ARCHIVE 恢复全部数据文件"),
         QStringLiteral("ARCHIVE 是 backup 或“数据备份和恢复”对话框写出的备份文件（Quorvel_Data_*.bak）。\n"
                        "要求输入的是备份时的登录密码（不需要配置文件 Config.db）；没有密码保护的\n"
                        "备份文件不能用来恢复。先完整检查备份文件，任何一处损坏都不改动数据。\n"
                        "数据在默认位置时：换上备份中的数据文件夹，原来的数据文件夹改名为\n"
                        "Data_before_restore_<时间> 保留在它旁边（输出这个路径）。\n"
                        "数据在选定的位置（例如同步文件夹）时：那个文件夹不被替换，其中同步软件的\n"
                        "标记文件和其他文件都保留；备份先解开到本机数据文件夹旁边，被替换的文件\n"
                        "（含同步软件的冲突副本）先复制到本机数据文件夹旁的 Data_before_restore_<时间>\n"
                        "（输出这个路径），然后逐个文件写入各自的位置；本机的 Sync.dat（同步帐号）和\n"
                        "Contact.bak 属于被替换的数据，备份中没有时也移入这个文件夹。本机保留自己的 Config.db；\n"
                        "备份中没有 Keys.db 时由备份中的 Config.db 生成。\n"
                        "之后登录密码是备份时的登录密码。\n"
                        "程序提示“无法读取配置文件 Config.db”而无法启动时，可用此命令从备份恢复。\n"
                        "程序运行时拒绝恢复；恢复期间程序无法启动。上次被中断的恢复会先处理完毕。"),
         nullptr, Restore, true},
    };
    // clang-format on
    return commands;
}

QString ExitCodeHelp()
{
    return QStringLiteral("退出状态：\n"
                          "  0  成功\n"
                          "  1  密码错误，或没有读到密码\n"
                          "  2  用法错误（未知命令或选项、缺少参数）\n"
                          "  3  数据文件缺失、无法读取或已损坏（verify 发现有问题的文件；restore 的备份文件\n"
                          "     不存在、无法识别或已损坏）\n"
                          "  4  程序正在运行（或正在恢复数据），拒绝恢复数据或同步\n"
                          "  5  命令未能完成（文件无法读取或写入、目标文件已存在、格式不符等）\n"
                          "  6  没有找到（search 没有结果、show 的路径不存在）\n"
                          "  7  同步服务器拒绝或无法连接（contacts sync-setup、contacts sync）\n");
}

QString CommonHelp()
{
    // QString::arg replaces % only before a digit, so the %s of the printf example stays as it is.
    // The folder is read from the global record, which is why RunCli sets the folders before any
    // help is printed.
    return QStringLiteral(
               "登录密码：在终端输入时不显示；标准输入不是终端时读取它的第一行，例如\n"
               "  printf '%s\\n' \"$NIMBREL_PASSWORD\" | nimbrel-cli passbox list\n"
               "密码从不作为命令行参数（那会出现在进程列表中）。\n"
               "\n"
               "路径：从顶层到节点的名称用 / 连接；名称中的 \\ / 换行写作 \\\\ \\/ \\n。\n"
               "\n"
               "数据文件夹：%1\n")
        .arg(Native(Global().dataFolder));
}

QString MainHelp()
{
    QString text = QStringLiteral("nimbrel-cli：在终端和脚本中使用 Nimbrel 的通讯录、密码箱和备份。\n\n命令：\n");
    const auto wordsOf = [](const Command& c) { return c.group + (c.name.isEmpty() ? QString() : QLatin1Char(' ') + c.name); };
    // The summaries in one column, two spaces right of the longest command.
    qsizetype width = 0;
    for (const Command& c : Commands())
        width = std::max(width, wordsOf(c).size() + 2);
    for (const Command& c : Commands())
        text += QStringLiteral("  %1%2\n").arg(wordsOf(c).leftJustified(width), c.summary);
    text += QStringLiteral(
        "\n选项：\n"
        "  --json       以 JSON 输出结果\n"
        "  -h, --help   帮助；每个命令都有，例如 nimbrel-cli contacts import --help\n"
        "  --version    版本\n"
        "  --           其后的参数都不是选项（搜索以 - 开头的文字）\n\n");
    text += CommonHelp();
    QStringList writers;
    for (const Command& c : Commands())
        if (c.writes && !c.replacesData && !c.refusedBesideProgram)
            writers << c.group + (c.name.isEmpty() ? QString() : QLatin1Char(' ') + c.name);
    text += QStringLiteral("\n写入数据的命令（%1）可与运行中的 Nimbrel 同时执行：\n"
                           "它们在写入期间占用保存锁，程序在下次保存前合并它们写入的内容。\n"
                           "contacts sync 和 restore 在 Nimbrel 运行时拒绝执行（退出状态 4）：\n"
                           "运行中的程序自己同步通讯录，restore 替换全部数据文件。\n"
                           "读取数据的命令随时可用。\n"
                           "程序因“无法读取配置文件 Config.db”而无法启动时：nimbrel-cli restore 备份文件\n\n")
                .arg(writers.join(QStringLiteral("、")));
    text += ExitCodeHelp();
    return text;
}

QString CommandHelp(const Command& c)
{
    return QStringLiteral("用法：%1\n\n%2。\n%3\n\n").arg(Usage(c), c.summary, c.details) + CommonHelp() +
           QLatin1Char('\n') + ExitCodeHelp();
}

QString GroupHelp(const QString& group)
{
    QString text = QStringLiteral("nimbrel-cli %1 的命令：\n").arg(group);
    for (const Command& c : Commands()) {
        if (c.group == group)
            text += QStringLiteral("  %1\n      %2\n").arg(Usage(c), c.summary);
    }
    text += QStringLiteral("\n每个命令的说明：nimbrel-cli %1 命令 --help\n").arg(group);
    return text;
}

int UsageError(const QString& message, const QString& hint)
{
    Err(message);
    Err(hint);
    return ExitUsage;
}

} // namespace

int RunCli(const QStringList& args)
{
    SetFolders(PerUserFolder(kProductName), ProgramFolder());
    Global().dataFolder = ResolveDataFolder(Global().deviceDataFolder);
    const QString seeHelp = QStringLiteral("用法说明：nimbrel-cli --help");

    Options o;
    if (!ParseArgs(args, o)) {
        Err(seeHelp);
        return ExitUsage;
    }
    if (o.version && o.words.isEmpty()) {
        Out(QStringLiteral("nimbrel-cli ") + Global().versionText);
        return ExitOk;
    }
    if (o.words.isEmpty()) {
        if (o.help) {
            Write(stdout, MainHelp());
            return ExitOk;
        }
        return UsageError(QStringLiteral("缺少命令。"), seeHelp);
    }

    const QString group = o.words[0];
    const Command* command = nullptr;
    bool groupKnown = false;
    for (const Command& c : Commands()) {
        if (c.group != group)
            continue;
        groupKnown = true;
        if (c.name.isEmpty() || (o.words.size() > 1 && c.name == o.words[1])) {
            command = &c;
            break;
        }
    }
    if (!groupKnown)
        return UsageError(QStringLiteral("未知命令：%1").arg(group), seeHelp);
    if (!command) {
        if (o.help && o.words.size() == 1) {
            Write(stdout, GroupHelp(group));
            return ExitOk;
        }
        const QString what = o.words.size() > 1 ? QStringLiteral("未知命令：%1 %2").arg(group, o.words[1])
                                                : QStringLiteral("缺少 %1 的子命令。").arg(group);
        Err(what);
        Write(stderr, GroupHelp(group));
        return ExitUsage;
    }
    const QString commandHint = QStringLiteral("用法：%1\n详见：nimbrel-cli %2%3 --help")
                                    .arg(Usage(*command), group,
                                         command->name.isEmpty() ? QString() : QLatin1Char(' ') + command->name);
    if (o.help) {
        Write(stdout, CommandHelp(*command));
        return ExitOk;
    }

    const int wordsBefore = command->name.isEmpty() ? 1 : 2;
    const int argCount = static_cast<int>(o.words.size()) - wordsBefore;
    if (argCount < command->arguments.size())
        return UsageError(QStringLiteral("缺少参数 %1。").arg(command->arguments[argCount]), commandHint);
    if (argCount > command->arguments.size())
        return UsageError(QStringLiteral("多余的参数：%1").arg(o.words[wordsBefore + command->arguments.size()]),
                          commandHint);
    for (const QString& name : o.given) {
        if (name != QLatin1String("json") && !command->options.contains(name))
            return UsageError(QStringLiteral("此命令没有选项 --%1。").arg(name), commandHint);
    }
    if (!command->formats.isEmpty()) {
        if (!o.format.isEmpty() && !command->formats.contains(o.format))
            return UsageError(QStringLiteral("--format 只能是 %1。").arg(command->formats.join(QStringLiteral("、"))), commandHint);
    } else if (command->name == QLatin1String("import")) {
        if (!o.format.isEmpty() && o.format != QLatin1String("csv") && o.format != QLatin1String("vcard"))
            return UsageError(QStringLiteral("--format 只能是 csv 或 vcard。"), commandHint);
    } else if (command->options.contains(QLatin1String("format")) && o.format != QLatin1String("csv") &&
               o.format != QLatin1String("html") && o.format != QLatin1String("vcard")) {
        return UsageError(o.format.isEmpty() ? QStringLiteral("缺少 --format csv、html 或 vcard。")
                                             : QStringLiteral("--format 只能是 csv、html 或 vcard。"),
                          commandHint);
    }
    if ((o.given.contains(QLatin1String("group")) || o.given.contains(QLatin1String("vcard-version"))) &&
        o.format != QLatin1String("vcard"))
        return UsageError(QStringLiteral("--group 和 --vcard-version 只用于 --format vcard。"), commandHint);
    if (!o.duplicates.isEmpty() && o.duplicates != QLatin1String("skip") && o.duplicates != QLatin1String("keep"))
        return UsageError(QStringLiteral("--duplicates 只能是 skip 或 keep。"), commandHint);
    if (!o.vcardVersion.isEmpty() && o.vcardVersion != QLatin1String("3") && o.vcardVersion != QLatin1String("4"))
        return UsageError(QStringLiteral("--vcard-version 只能是 3 或 4。"), commandHint);
    if (!o.policy.isEmpty() && o.policy != QLatin1String("skip") && o.policy != QLatin1String("overwrite") &&
        o.policy != QLatin1String("add"))
        return UsageError(QStringLiteral("--policy 只能是 skip、overwrite 或 add。"), commandHint);
    for (int i = 0; i < command->arguments.size(); ++i) {
        if (o.words[wordsBefore + i].isEmpty())
            return UsageError(QStringLiteral("参数 %1 不能为空。").arg(command->arguments[i]), commandHint);
    }

    // A command that replaces the data folder is refused before the password
    // is asked while the program runs; it takes the lock itself just before
    // it starts. Commands that write a store run beside the program.
    if (command->replacesData && InstanceLock::HeldElsewhere()) {
        Err(kRunningMessage);
        return ExitProgramRunning;
    }
    if (command->runWithoutLogin)
        return command->runWithoutLogin(o);
    const std::function<int(const Session&)> started =
        command->startBeforeLogin ? command->startBeforeLogin(o) : std::function<int(const Session&)>();
    Session session;
    if (const int status = session.Open(); status != ExitOk)
        return status;
    return started ? started(session) : command->run(session, o);
}

} // namespace nimbrel::cli
