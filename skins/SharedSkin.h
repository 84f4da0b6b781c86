#pragma once
// The shared skin: the main window's skin data object, which every other form
// takes over when it is created, so that a later change of the skin restyles
// all of them at once.

#include "skins/SkinColors.h"

#include <optional>

class QWidget;

namespace nimbrel {

class TSkinData;
class TSkinTable;

// The main window makes its skin data the shared skin during its creation and
// passes nullptr at its destruction. `skins` (optional) is its skins table,
// whose current row SharedSkinColors() reads.
void SetSharedSkin(TSkinData* skin, const TSkinTable* skins = nullptr);
TSkinData* SharedSkin();

// Called by every form (other than the main window and the login dialog) as
// the first step of its creation. Without a shared skin it does nothing.
// Otherwise the form is linked to the shared skin: the form and every control
// on it at any depth (pages, group boxes, popup menus and dialogs parented to
// it) take the skin now and follow each later change.
void ApplySkinToForm(QWidget* form);

// One control that does not sit on a skinned form (a popup created without a
// parent, say): links it to the shared skin without painting it as a form.
void ApplySkinToControl(QWidget* control);

// Colours of the current skin row of the shared skins table; nothing while
// there is no current skin row (or no shared skin). Views read the search-box
// colour from here in ApplySkinColors.
std::optional<SkinColors> SharedSkinColors();

} // namespace nimbrel
