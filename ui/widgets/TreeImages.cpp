// The tree's own small line icons: folder closed and open, person and key.
// All share one 16-unit grid and one stroke width.

#include "ui/widgets/DataTreeView.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace nimbrel {

namespace {

const char kFolderClosed[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<path d="M1.5 3.5h4.6l1.4 1.6h7v8.4h-13z" fill="#F3D58A" stroke="#A8832E" stroke-width="1" stroke-linejoin="round"/>
<path d="M1.5 6.5h13" fill="none" stroke="#A8832E" stroke-width="1"/>
</svg>)";

// The order of the paths matters: the front flap is drawn second and covers the lower part of the
// back.
const char kFolderOpen[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<path d="M1.5 3.5h4.6l1.4 1.6h5.5v2" fill="#F3D58A" stroke="#A8832E" stroke-width="1" stroke-linejoin="round"/>
<path d="M1.5 3.5v10h11.2l2.8-6.4h-11.2l-2.8 6.4" fill="#F8E3AC" stroke="#A8832E" stroke-width="1" stroke-linejoin="round"/>
</svg>)";

const char kPerson[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<circle cx="8" cy="5.2" r="2.7" fill="#DCE6F2" stroke="#4F6480" stroke-width="1"/>
<path d="M2.5 14.5c0-3.2 2.5-5 5.5-5s5.5 1.8 5.5 5z" fill="#DCE6F2" stroke="#4F6480" stroke-width="1" stroke-linejoin="round"/>
</svg>)";

// The shaft starts at x = 8.2, the right edge of the ring (5 + 3.2), so the two must be changed
// together.
const char kKey[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<circle cx="5" cy="8" r="3.2" fill="#F3E2B3" stroke="#8A6D1F" stroke-width="1"/>
<circle cx="4.4" cy="8" r="0.9" fill="#8A6D1F"/>
<path d="M8.2 8h6.3M12.5 8v2.5M14.5 8v2" fill="none" stroke="#8A6D1F" stroke-width="1" stroke-linecap="round"/>
</svg>)";

// Renders the drawing anew for each size instead of scaling one bitmap. It makes pixmaps, so the
// QGuiApplication must exist before this is called.
QIcon IconFromSvg(const char* svg)
{
    QSvgRenderer renderer{QByteArray(svg)};
    QIcon icon;
    for (int size : {16, 32}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined content; without the fill, the area around the shape would
        // show garbage.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // With no bounds given, the view box is stretched over the whole pixmap, so at 32 px each
        // unit covers 2 pixels.
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal);
        icon.addPixmap(pixmap, QIcon::Selected);   // no tint on the selection bar
    }
    return icon;
}

} // namespace

TDataTreeImages TDataTreeImages::Placeholder(ItemIcon itemIcon)
{
    TDataTreeImages images;
    images.folderClosed = IconFromSvg(kFolderClosed);
    images.folderOpen = IconFromSvg(kFolderOpen);
    images.item = IconFromSvg(itemIcon == ItemIcon::Key ? kKey : kPerson);
    return images;
}

} // namespace nimbrel
