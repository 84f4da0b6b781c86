#include "skins/SkinData.h"

#include "platform/InputClock.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QStyle>
#include <QSvgRenderer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>

namespace nimbrel {

// The built-in default look: the default skin's file, compiled in at build time.
extern const unsigned char kBuiltInSkinData[];
extern const std::size_t kBuiltInSkinSize;

namespace {

class SkinIconEngine : public QIconEngine {
public:
    SkinIconEngine(const TSkinData* skin, const QString& image)
        : m_skin(const_cast<TSkinData*>(skin)), m_image(image) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        if (!m_skin)
            return;
        painter->save();
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.4);
        // On the selection bar an icon takes its "-selected" variant if the
        // skin has one, drawn in the bar's text colour.
        if (mode != QIcon::Selected || !m_skin->Render(m_image + QStringLiteral("-selected.svg"), painter, rect))
            m_skin->Render(m_image + QStringLiteral(".svg"), painter, rect);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        }
        return QPixmap::fromImage(image);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new SkinIconEngine(m_skin, m_image); }
    QString key() const override { return QStringLiteral("nimbrel-skin"); }

private:
    QPointer<TSkinData> m_skin;
    QString m_image;
};

SkinPackage BuiltInPackage()
{
    try {
        const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(kBuiltInSkinData),
                                                         qsizetype(kBuiltInSkinSize));
        SkinPackage package = DecodeSkinPackage(bytes, QStringLiteral("(built-in)"));
        return package;
    } catch (const SkinFileError&) {
        // Only a broken build gets here: a plain Qt look is still usable.
        return SkinPackage{};
    }
}

} // namespace

// ---- The unpacked images --------------------------------------------------

namespace {

// Staging and set-aside folders older than this are left over from a copy
// that was killed while unpacking; younger ones may be another copy at work.
constexpr qint64 kStaleSeconds = 10 * 60;
const QString kStagingPrefix = QStringLiteral(".staging-");
const QString kAsidePrefix = QStringLiteral(".aside-");

bool MakeOwnerOnlyFolder(const QString& path, QString* error)
{
    if (!QDir().mkpath(path)) {
        *error = QStringLiteral("cannot create ") + path;
        return false;
    }
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                         QFile::WriteUser | QFile::ExeUser;
    if (QFile::permissions(path) != ownerOnly && !QFile::setPermissions(path, ownerOnly)) {
        *error = QStringLiteral("cannot make %1 private").arg(path);
        return false;
    }
    return true;
}

// The images the sheet names, in name order.
std::vector<const SkinImage*> NamedImages(const SkinPackage& package)
{
    const QStringList named = SkinSheetImageNames(package.styleSheet);
    std::vector<const SkinImage*> images;
    for (const SkinImage& image : package.images)
        if (named.contains(image.name))
            images.push_back(&image);
    std::sort(images.begin(), images.end(), [](const SkinImage* a, const SkinImage* b) { return a->name < b->name; });
    return images;
}

QString ContentKey(const std::vector<const SkinImage*>& images)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const SkinImage* image : images) {
        const QByteArray name = image->name.toUtf8();
        const quint64 sizes[2] = {quint64(name.size()), quint64(image->data.size())};
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(sizes), sizeof sizes));
        hash.addData(name);
        hash.addData(image->data);
    }
    return QString::fromLatin1(hash.result().toHex().left(20));
}

// True when the folder holds exactly these images.
bool HoldsImages(const QString& folder, const std::vector<const SkinImage*>& images)
{
    QDir dir(folder);
    if (!dir.exists() || dir.entryList(QDir::Files | QDir::Hidden | QDir::System).size() != qsizetype(images.size()))
        return false;
    for (const SkinImage* image : images) {
        QFile file(dir.filePath(image->name));
        if (!file.open(QIODevice::ReadOnly) || file.size() != image->data.size() || file.readAll() != image->data)
            return false;
    }
    return true;
}

// Removes what killed copies left half done: staging and set-aside folders
// past their age. Finished skin folders stay: another running copy may use
// them, and they are never changed once complete.
void RemoveLeftovers(const QString& root)
{
    const QDateTime cutoff = CurrentDateTimeUtc().addSecs(-kStaleSeconds);
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if ((name.startsWith(kStagingPrefix) || name.startsWith(kAsidePrefix)) && entry.lastModified().toUTC() < cutoff)
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

} // namespace

QString SkinImageCacheFolder()
{
    QString base;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Without a session's runtime folder Qt would make one in the shared
    // temporary folder (and warn at every call); the user's cache serves then.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
#endif
        base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (base.isEmpty())
        return QString();
    return QDir(base).filePath(QStringLiteral("nimbrel-skins"));
}

QString UnpackSkinImages(const SkinPackage& package, QString* error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    const QString root = SkinImageCacheFolder();
    if (root.isEmpty()) {
        *error = QStringLiteral("no per-user runtime or cache folder");
        return QString();
    }
    if (!MakeOwnerOnlyFolder(root, error))
        return QString();
    RemoveLeftovers(root);

    const std::vector<const SkinImage*> images = NamedImages(package);
    QString final = QDir(root).filePath(ContentKey(images));
    if (HoldsImages(final, images))
        return final;

    // Written in a staging folder beside it and renamed into place whole, so
    // no copy ever sees a half-written skin folder.
    QTemporaryDir staging(QDir(root).filePath(kStagingPrefix + QStringLiteral("XXXXXX")));
    if (!staging.isValid()) {
        *error = staging.errorString();
        return QString();
    }
    for (const SkinImage* image : images) {
        QFile file(staging.filePath(image->name));
        if (!file.open(QIODevice::WriteOnly) || file.write(image->data) != image->data.size() || !file.flush()) {
            *error = QStringLiteral("cannot unpack image %1: %2").arg(image->name, file.errorString());
            return QString();
        }
    }
    if (QDir().rename(staging.path(), final)) {
        staging.setAutoRemove(false);
        return final;
    }
    // Another copy finished the same folder first: its content is the same.
    if (HoldsImages(final, images))
        return final;
    // A damaged folder of that name (files changed or missing): set it aside
    // and put the good one in its place.
    QTemporaryDir aside(QDir(root).filePath(kAsidePrefix + QStringLiteral("XXXXXX")));
    if (aside.isValid()) {
        const QString moved = aside.filePath(QStringLiteral("old"));
        if (QDir().rename(final, moved) && QDir().rename(staging.path(), final)) {
            staging.setAutoRemove(false);
            return final;
        }
    }
    if (HoldsImages(final, images))
        return final;
    *error = QStringLiteral("cannot put the skin's images in place at ") + final;
    return QString();
}

TSkinData::TSkinData(QObject* parent) : QObject(parent)
{
    LoadDefault();
}

TSkinData::~TSkinData() = default;

void TSkinData::LoadFromFile(const QString& path)
{
    Install(ReadSkinFile(path), false);
}

void TSkinData::LoadFromBytes(const QByteArray& bytes, const QString& path)
{
    Install(DecodeSkinPackage(bytes, path), false);
}

void TSkinData::LoadDefault()
{
    try {
        Install(BuiltInPackage(), true);
    } catch (const SkinFileError&) {
        // No room for the images (no usable temporary folder): the plain look
        // of the platform, which needs none.
        m_package = SkinPackage{};
        m_isDefault = true;
        m_styleSheet.clear();
        m_renderers.clear();
        m_folder.clear();
        Restyle();
        emit Changed();
    }
}

void TSkinData::Install(SkinPackage package, bool isDefault)
{
    // The sheet's images go to a folder named after their content, so
    // url(...) resolves and Qt's image cache (keyed by path) never shows
    // another skin's pictures under the same name.
    QString error;
    const QString folder = UnpackSkinImages(package, &error);
    if (folder.isEmpty())
        throw SkinFileError(SkinFileError::Reason::ReadFailed, package.name,
                            QStringLiteral("no folder for the skin's images: ") + error);

    static const QRegularExpression ref(QStringLiteral(R"(url\(\s*skin:([^)\s]*)\s*\))"));
    const QString base = QDir::fromNativeSeparators(folder);
    QString sheet = package.styleSheet;
    sheet.replace(ref, QStringLiteral("url(\"") + base + QStringLiteral("/\\1\")"));

    // Nothing can fail from here on.
    m_package = std::move(package);
    m_isDefault = isDefault;
    m_styleSheet = sheet;
    m_renderers.clear();
    m_folder = folder;
    Restyle();
    emit Changed();
}

void TSkinData::Restyle()
{
    m_widgets.removeAll(QPointer<QWidget>());
    for (const QPointer<QWidget>& widget : std::as_const(m_widgets))
        if (widget)
            widget->setStyleSheet(m_styleSheet);
}

QByteArray TSkinData::ImageData(const QString& imageName) const
{
    const SkinImage* image = m_package.FindImage(imageName);
    return image ? image->data : QByteArray();
}

bool TSkinData::Render(const QString& imageName, QPainter* painter, const QRectF& bounds) const
{
    auto it = m_renderers.find(imageName);
    if (it == m_renderers.end()) {
        const QByteArray data = ImageData(imageName);
        auto renderer = data.isEmpty() ? nullptr : std::make_shared<QSvgRenderer>(data);
        if (renderer && !renderer->isValid())
            renderer.reset();
        it = m_renderers.insert(imageName, renderer);
    }
    if (!it.value())
        return false;
    it.value()->render(painter, bounds);
    return true;
}

QIcon TSkinData::Icon(const QString& name) const
{
    return QIcon(new SkinIconEngine(this, name));
}

void TSkinData::ApplyTo(QWidget* widget, bool asForm)
{
    if (!widget)
        return;
    if (asForm) {
        widget->setAttribute(Qt::WA_StyledBackground, true);
        widget->setProperty("skinForm", true);
    }
    if (!IsApplied(widget))
        m_widgets.append(QPointer<QWidget>(widget));
    widget->setStyleSheet(m_styleSheet);
}

void TSkinData::Detach(QWidget* widget)
{
    if (!widget || !IsApplied(widget))
        return;
    m_widgets.removeAll(QPointer<QWidget>(widget));
    widget->setStyleSheet(QString());
}

bool TSkinData::IsApplied(const QWidget* widget) const
{
    for (const QPointer<QWidget>& w : m_widgets)
        if (w && w.data() == widget)
            return true;
    return false;
}

int TSkinData::AppliedCount() const
{
    int count = 0;
    for (const QPointer<QWidget>& w : m_widgets)
        if (w)
            ++count;
    return count;
}

void SetSkinProperty(QWidget* widget, const char* property, const QVariant& value)
{
    if (!widget)
        return;
    widget->setProperty(property, value);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

} // namespace nimbrel
