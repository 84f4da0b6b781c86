#include "skins/SkinData.h"

#include <QDir>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QStyle>
#include <QSvgRenderer>
#include <QTemporaryDir>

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
        m_folder.reset();
        Restyle();
        emit Changed();
    }
}

void TSkinData::Install(SkinPackage package, bool isDefault)
{
    // The sheet's images go to a private folder of their own, so url(...)
    // resolves; a new folder per load keeps Qt's image cache from showing the
    // previous skin's pictures.
    auto folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/nimbrel-skin-XXXXXX"));
    if (!folder->isValid())
        throw SkinFileError(SkinFileError::Reason::ReadFailed, package.name,
                            QStringLiteral("no folder for the skin's images: ") + folder->errorString());
    const QStringList named = SkinSheetImageNames(package.styleSheet);
    for (const SkinImage& image : package.images) {
        if (!named.contains(image.name))
            continue;
        QFile file(folder->filePath(image.name));
        if (!file.open(QIODevice::WriteOnly) || file.write(image.data) != image.data.size())
            throw SkinFileError(SkinFileError::Reason::ReadFailed, package.name,
                                QStringLiteral("cannot unpack image %1: %2").arg(image.name, file.errorString()));
    }

    static const QRegularExpression ref(QStringLiteral(R"(url\(\s*skin:([^)\s]*)\s*\))"));
    const QString base = QDir::fromNativeSeparators(folder->path());
    QString sheet = package.styleSheet;
    sheet.replace(ref, QStringLiteral("url(\"") + base + QStringLiteral("/\\1\")"));

    // Nothing can fail from here on.
    m_package = std::move(package);
    m_isDefault = isDefault;
    m_styleSheet = sheet;
    m_renderers.clear();
    std::unique_ptr<QTemporaryDir> previous = std::move(m_folder);
    m_folder = std::move(folder);
    Restyle();
    previous.reset();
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
