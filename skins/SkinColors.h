#pragma once
// The colours a skin's row of the skins table carries, and the conversion
// between the table's Windows colour values (0x00BBGGRR) and QColor.

#include <QColor>

#include <optional>

class QWidget;

namespace nimbrel {

// Columns of the skins table ("Skin/Skins.db").
namespace SkinColumn {
inline constexpr int Name = 0;
inline constexpr int Title = 1;
inline constexpr int Background = 2;
inline constexpr int Foreground = 3;
inline constexpr int ListBackground = 4;
inline constexpr int ListForeground = 5;
inline constexpr int ListActiveBackground = 6;
inline constexpr int ListActiveForeground = 7;
inline constexpr int ListLines = 8;
inline constexpr int SearchBackground = 11;
} // namespace SkinColumn

inline QColor ColorFromSkinValue(qint64 value)
{
    const quint32 v = quint32(value);
    return QColor(int(v & 0xff), int((v >> 8) & 0xff), int((v >> 16) & 0xff));
}

inline qint64 SkinValueFromColor(const QColor& color)
{
    return qint64((quint32(color.blue()) << 16) | (quint32(color.green()) << 8) | quint32(color.red()));
}

// The colours of the current skin row.
struct SkinColors {
    QColor background, foreground;
    QColor listBackground, listForeground;
    QColor listActiveBackground, listActiveForeground;
    QColor listLines;
    QColor searchBackground;
};

// Gives a search box the skin row's search-box colour as its background, or,
// without a colour (no current skin row), its own default look again. The box
// is also marked searchBox=true so the skin's search-box rules apply.
void ApplySearchBoxColor(QWidget* searchBox, const std::optional<QColor>& color);

} // namespace nimbrel
