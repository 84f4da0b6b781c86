/*
 * Keeps at most one note label per page, made when first needed and found again by object name, so
 * merges in quick succession replace its text instead of stacking labels.
 */
#include "ui/widgets/MergeNote.h"

#include "core/StoreMerge.h"
#include "core/SyncFolder.h"
#include "platform/MessageBox.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace nimbrel {

namespace {
constexpr int kNoteMs = 8000;
} // namespace

QString MergeNoteText(int changes)
{
    return QStringLiteral("已合并来自其他设备的修改：%1 条").arg(changes);
}

int MergeChanges(const MergeReport& report)
{
    return report.rowsChanged + report.rowsAdded + report.rowsRemoved + report.conflictCopies;
}

void ShowMergeNote(QWidget* page, int changes)
{
    if (!page || changes <= 0)
        return;
    auto* note = page->findChild<QLabel*>(QStringLiteral("lblMergeNote"), Qt::FindDirectChildrenOnly);
    if (!note) {
        // The page owns the label and the label owns its timer, so both go when the page is
        // deleted.
        note = new QLabel(page);
        note->setObjectName(QStringLiteral("lblMergeNote"));
        note->setAutoFillBackground(true);
        note->setMargin(4);
        // The label lies over the page outside its layout, so clicks must pass through to the
        // widgets beneath.
        note->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* timer = new QTimer(note);
        timer->setObjectName(QStringLiteral("tmrMergeNote"));
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, note, &QWidget::hide);
    }
    note->setText(MergeNoteText(changes));
    note->adjustSize();
    // A page 20 high with a note 24 high would give -12; qMax keeps the top edge at 0.
    note->move(8, qMax(0, page->height() - note->height() - 8));
    note->raise();
    note->show();
    // Starting a running timer restarts it, so a new text gets its full time.
    if (auto* timer = note->findChild<QTimer*>(QStringLiteral("tmrMergeNote")))
        timer->start(kNoteMs);
}

void ShowConflictCopyNotes(QWidget* page, const ConflictCopyMerge& merge)
{
    ShowMergeNote(page, merge.changes);
    if (const QString message = UnreadableCopiesMessage(merge.unreadable); !message.isEmpty())
        ShowWarning(message);
}

} // namespace nimbrel
