/*
 * Puts a secret on the system clipboard with marks that ask clipboard tools to skip it, and
 * removes it later only if it is still there. PutSecret keeps a salted SHA-256 digest instead of
 * the text; ClearSecret compares the clipboard with that digest and then forgets it, so each put
 * allows one clear at most. The free Beep goes through Services(), and QtBeep sounds it through
 * Qt.
 */
#include "platform/Clipboard.h"

#include "platform/Services.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMimeData>
#include <QRandomGenerator>

#include <memory>

namespace nimbrel {

void Beep() { Services().beep->Beep(); }

void QtBeep::Beep()
{
    // QApplication::beep belongs to widget programs; under any other application object, or none,
    // the call stays silent.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::beep();
}

namespace {

QByteArray Digest(const QByteArray& salt, const QString& text)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(salt);
    h.addData(text.toUtf8());
    return h.result();
}

QClipboard* SystemClipboard()
{
    // Qt's clipboard needs a GUI application, so callers get null without one and must check for
    // it.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return nullptr;
    return QGuiApplication::clipboard();
}

} // namespace

void QtSecretClipboard::PutSecret(const QString& text)
{
    QClipboard* clipboard = SystemClipboard();
    if (!clipboard)
        return;
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    // KDE Klipper, GNOME and most other clipboard managers skip this.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
#ifdef Q_OS_WIN
    // Clipboard monitors and the clipboard history (Win+V) skip these.
    const QByteArray zero(4, '\0');   // DWORD 0
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\""
                                 "ExcludeClipboardContentFromMonitorProcessing\""),
                  QByteArray(1, '\0'));
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\""
                                 "CanIncludeInClipboardHistory\""),
                  zero);
    data->setData(QStringLiteral("application/x-qt-windows-mime;value=\""
                                 "CanUploadToCloudClipboard\""),
                  zero);
#endif
    // The clipboard takes ownership of the data, hence release().
    clipboard->setMimeData(data.release(), QClipboard::Clipboard);
    if (m_salt.isEmpty()) {
        m_salt.resize(16);
        // Four 32-bit words fill the 16 bytes exactly. The salt is made once per object and kept,
        // as ClearSecret needs the same one.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(m_salt.data()), 4);
    }
    m_digest = Digest(m_salt, text);
}

bool QtSecretClipboard::ClearSecret()
{
    QClipboard* clipboard = SystemClipboard();
    if (!clipboard || m_digest.isEmpty())
        return false;
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    const bool ours = data && data->hasText() && Digest(m_salt, data->text()) == m_digest;
    // Forgotten whatever the comparison gave: once other text was found, a second call returns
    // false without looking.
    m_digest.clear();
    if (!ours)
        return false;
    clipboard->clear(QClipboard::Clipboard);
    return true;
}

} // namespace nimbrel
