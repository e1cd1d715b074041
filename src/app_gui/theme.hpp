#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <vector>

namespace corvane::app_gui {

inline constexpr const char* APP_NAME = "Corvane";
// From the build (project VERSION), the one place the version is set.
inline constexpr const char* APP_VERSION = CORVANE_VERSION;
inline constexpr const char* OK_BLUE = "#3B8ED0";
// Failures: the status bar after a failed run, the flash map's rejected regions.
inline constexpr const char* ERROR_RED = "#D64545";

// The window's fonts, with fallbacks for systems without the Windows fonts.
QFont MONO();
QFont BOLD();
QFont TITLE_FONT();

// The named greys of the X11 colour table ("gray70" is 70 % white).
QColor gray(int percent);

namespace theme {

// Fusion with our palettes and style sheet, applied to the whole application. Remembers the
// platform's own palette the first time, so "System" can follow it. Idempotent.
void install();

// "Dark", "Light" or "System"; anything else counts as "System".
void set_appearance_mode(const QString& mode);
QString appearance_mode();
bool is_dark();

// The contrast ratio of two colours as WCAG 2 defines it, from 1 to 21.
double contrast(const QColor& a, const QColor& b);
// The text and background of every kind of button face in an appearance.
struct ButtonFace {
    const char* what;
    QColor text, background;
};
std::vector<ButtonFace> button_faces(bool dark);

} // namespace theme
} // namespace corvane::app_gui
