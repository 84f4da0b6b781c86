#pragma once
// The About box: the product's title, the version and a link to the web site
// (configuration slot 22) that opens in the browser.

#include <QDialog>

class QLabel;
class QPushButton;

namespace nimbrel {

// "V" + the first 5 characters of the version text ("2.0.0.0" gives "V2.0.0").
QString AboutVersionText(const QString& versionText);

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* parent = nullptr);
    ~TfrmAbout() override;

    QLabel* imgLogo = nullptr;
    QLabel* lblName = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblWebSite = nullptr;
    QPushButton* btnOk = nullptr;

    // The link label was clicked: opens the address, then closes the box.
    void lblWebSiteClick();
    QString WebSite() const { return m_webSite; }

private:
    QString m_webSite;
};

} // namespace nimbrel
