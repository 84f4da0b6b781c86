#pragma once
// The skin data object: one loaded skin (a style sheet and its images) and the
// widgets that follow it. Loading another skin into it restyles every linked
// widget at once.

#include "skins/SkinFile.h"

#include <QHash>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class QSvgRenderer;

namespace nimbrel {

class TSkinData : public QObject {
    Q_OBJECT
public:
    // Starts with the built-in default look.
    explicit TSkinData(QObject* parent = nullptr);
    ~TSkinData() override;

    // Loads a ".skn" file. On any failure throws SkinFileError and keeps the
    // look it had; linked widgets are untouched.
    void LoadFromFile(const QString& path);
    // The same from a file's bytes; `path` only names it in errors.
    void LoadFromBytes(const QByteArray& bytes, const QString& path);
    // Back to the built-in default look. Never fails: without a folder for
    // its images it falls back to the platform's plain look.
    void LoadDefault();

    // True while the built-in default look is in use (nothing loaded, or the
    // default restored).
    bool IsDefault() const { return m_isDefault; }
    // Name and title of the loaded skin; the default look's are its own.
    const QString& SkinName() const { return m_package.name; }
    const QString& SkinTitle() const { return m_package.title; }
    // The style sheet as the widgets get it, with image references resolved.
    const QString& StyleSheet() const { return m_styleSheet; }
    // Raw bytes of one of the skin's images, empty if it has none of that name.
    QByteArray ImageData(const QString& imageName) const;

    // A scalable icon drawn from the skin's image "<name>.svg" (folder,
    // folder-open, person, key, search, clear, import, export, lock, menu,
    // minimize, maximize, restore, close, app). It always draws from the skin
    // loaded at paint time, so views keep their icons across skin changes.
    QIcon Icon(const QString& name) const;

    // Links a widget: it and everything inside it (popup menus and dialogs
    // parented to it included) take the skin's style sheet now and at every
    // later change. A form (asForm) is also marked skinForm=true with a styled
    // background, so it paints the skin's surface. Linking twice is harmless;
    // a destroyed widget drops out by itself.
    void ApplyTo(QWidget* widget, bool asForm = true);
    // Unlinks the widget and clears the style sheet it got from this skin.
    void Detach(QWidget* widget);
    bool IsApplied(const QWidget* widget) const;
    int AppliedCount() const;

    // Draws an image of the skin; used by the icon engine.
    bool Render(const QString& imageName, QPainter* painter, const QRectF& bounds) const;

signals:
    // After a load has restyled the linked widgets.
    void Changed();

private:
    void Install(SkinPackage package, bool isDefault);
    void Restyle();

    SkinPackage m_package;
    bool m_isDefault = true;
    QString m_styleSheet;
    QString m_folder;     // the unpacked images the sheet names
    mutable QHash<QString, std::shared_ptr<QSvgRenderer>> m_renderers;
    QList<QPointer<QWidget>> m_widgets;
};

// The per-user, owner-only folder that holds the skins' images as files for
// the style sheets: "nimbrel-skins" in the runtime folder (the cache folder
// where there is none). Empty when neither is known.
QString SkinImageCacheFolder();

// Unpacks the images the package's sheet names into a subfolder of
// SkinImageCacheFolder() named after their content and returns its path
// (empty on failure, with the reason in *error). The subfolder appears whole
// (written beside it and renamed into place) and is reused by every later
// load and every running copy of the program; a damaged one is replaced.
// Staging folders that a killed copy left behind are removed once they are
// older than ten minutes; finished subfolders are never removed.
QString UnpackSkinImages(const SkinPackage& package, QString* error = nullptr);

// Sets a dynamic property that the skin selects on (for example skinElement =
// "restorebutton2" on the maximise button) and repolishes the widget so its
// look follows at once.
void SetSkinProperty(QWidget* widget, const char* property, const QVariant& value);

// Skin element of a widget, as the skin sheets select on it: the maximise
// button takes "restorebutton2" while the window is maximised and
// "maximizebutton2" otherwise.
inline void SetSkinElement(QWidget* widget, const QString& element)
{
    SetSkinProperty(widget, "skinElement", element);
}

} // namespace nimbrel
