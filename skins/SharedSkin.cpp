#include "skins/SharedSkin.h"

#include "skins/SkinData.h"
#include "skins/SkinTable.h"

#include <QLineEdit>
#include <QPointer>

namespace nimbrel {

namespace {

// One user-interface thread owns these.
QPointer<TSkinData> g_shared;
const TSkinTable* g_skins = nullptr;

} // namespace

void SetSharedSkin(TSkinData* skin, const TSkinTable* skins)
{
    g_shared = skin;
    g_skins = skin ? skins : nullptr;
}

TSkinData* SharedSkin()
{
    return g_shared.data();
}

void ApplySkinToForm(QWidget* form)
{
    if (!form || !g_shared)
        return;
    g_shared->ApplyTo(form, true);
}

void ApplySkinToControl(QWidget* control)
{
    if (!control || !g_shared)
        return;
    g_shared->ApplyTo(control, false);
}

std::optional<SkinColors> SharedSkinColors()
{
    if (!g_shared || !g_skins)
        return std::nullopt;
    return g_skins->CurrentColors();
}

void ApplySearchBoxColor(QWidget* searchBox, const std::optional<QColor>& color)
{
    if (!searchBox)
        return;
    searchBox->setProperty("searchBox", true);
    // The box's own sheet outranks the skin's rules for the background only;
    // border, radius and focus still come from the skin.
    searchBox->setStyleSheet(color ? QStringLiteral("QLineEdit { background-color: %1; }").arg(color->name())
                                   : QString());
}

} // namespace nimbrel
