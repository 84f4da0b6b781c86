#pragma once
// The skin colour editor: the display name and the eight colours of the
// current skin row, changed in memory at once (the views follow at once) and
// written to "Skins.db" only by "保存".

#include <QDialog>

#include <array>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace nimbrel {

class TSkinTable;

struct ColorEditorHost {
    TSkinTable* skins = nullptr;              // the main window's skins table
    std::function<void()> applyViewColors;    // the main window's ApplyViewColors
};

class TfrmColourEditor : public QDialog {
    Q_OBJECT
public:
    explicit TfrmColourEditor(ColorEditorHost host, QWidget* parent = nullptr);
    ~TfrmColourEditor() override;

    // The colour picker (default: the Qt colour dialog); an invalid colour
    // means the user cancelled. Tests replace it.
    std::function<QColor(const QColor& current, QWidget* parent)> pickColor;

    QTabWidget* pgList = nullptr;
    QGroupBox* gbColors = nullptr;
    QLineEdit* editSkinCaption = nullptr;
    QPushButton* cbtnBG = nullptr;
    QPushButton* cbtnFG = nullptr;
    QPushButton* cbtnListBG = nullptr;
    QPushButton* cbtnListFG = nullptr;
    QPushButton* cbtnListCurBG = nullptr;
    QPushButton* cbtnListCurFG = nullptr;
    QPushButton* cbtnListLine = nullptr;
    QPushButton* cbtnSearchBG = nullptr;
    QPushButton* SpeedButton1 = nullptr;
    QPushButton* btnClose = nullptr;

    // The colour of a colour button (its Tag is the skins table column).
    static QColor ButtonColor(const QPushButton* button);
    static int ButtonTag(const QPushButton* button);

    void cbtnListFGChangeColor(QPushButton* button, const QColor& color);
    void editSkinCaptionChange();
    void SpeedButton1Click();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowSkinColors();
    void PickFor(QPushButton* button);
    static void SetButtonColor(QPushButton* button, const QColor& color);

    ColorEditorHost m_host;
    bool m_loading = false;
    std::array<QPushButton*, 8> m_buttons{};
};

} // namespace nimbrel
