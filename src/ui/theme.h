// Colours, radii and fonts of the whole user interface, and the placeholder substitution that
// carries them into widget stylesheets ("color: $FG_MUTED;").
#pragma once

#include <QString>

namespace zm {

inline constexpr const char ACCENT[] = "#5e68f9";
inline constexpr const char ACCENT_HOVER[] = "#4c56f0";
inline constexpr const char ACCENT_ACTIVE[] = "#3e47db";
inline constexpr const char ACCENT_SUBTLE[] = "#eef0fe";
inline constexpr const char ACCENT_RING[] = "#b4bafb";
inline constexpr const char ACCENT_FG[] = "#ffffff";
inline constexpr const char FG[] = "#101828";
inline constexpr const char FG_MUTED[] = "#667085";
inline constexpr const char FG_SUBTLE[] = "#98a2b3";
inline constexpr const char FG_ON_ACCENT[] = "#ffffff";
inline constexpr const char CANVAS[] = "#f6f7f9";
inline constexpr const char SURFACE_1[] = "#ffffff";
inline constexpr const char SURFACE_2[] = "#f2f4f7";
inline constexpr const char SURFACE_HOVER[] = "#f4f6f8";
inline constexpr const char BORDER[] = "#e4e7ec";
inline constexpr const char BORDER_STRONG[] = "#d0d5dd";
inline constexpr const char SUCCESS[] = "#12b76a";
inline constexpr const char SUCCESS_HOVER[] = "#0e9f5b";
inline constexpr const char SUCCESS_SUBTLE[] = "#e7f7ef";
inline constexpr const char WARNING[] = "#f79009";
inline constexpr const char WARNING_SUBTLE[] = "#fef3e6";
inline constexpr const char DANGER[] = "#f04438";
inline constexpr const char DANGER_HOVER[] = "#d92d20";
inline constexpr const char DANGER_SUBTLE[] = "#fdeceb";
inline constexpr const char NEUTRAL[] = "#667085";
inline constexpr const char NEUTRAL_HOVER[] = "#54607a";
inline constexpr int RADIUS_1 = 6;
inline constexpr int RADIUS_2 = 10;
inline constexpr int RADIUS_3 = 14;
inline constexpr const char FONT_STACK[] = "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif";
inline constexpr const char FONT_UI[] = "system";

// Replaces $NAME and ${NAME} by the token's value ("$$" is one "$"); anything else, including
// unknown names, is copied unchanged. Replaced values are not scanned again.
QString qss(const QString& style_template);

// "online" -> SUCCESS, "connecting" -> WARNING, "offline" -> FG_SUBTLE, anything else -> DANGER.
QString connection_color(const QString& status);

}  // namespace zm
