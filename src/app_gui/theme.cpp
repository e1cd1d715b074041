#include "app_gui/theme.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <QStyleOption>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <optional>

namespace corvane::app_gui {

namespace {

QFont font_of(const QStringList& families, int pixel_size, bool bold) {
    QFont f;
    f.setFamilies(families);
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

const QStringList UI_FAMILIES{"Microsoft YaHei UI",  "Microsoft YaHei",    "Noto Sans CJK SC",
                              "WenQuanYi Micro Hei", "Source Han Sans SC", "PingFang SC"};
const QStringList MONO_FAMILIES{"Consolas",
                                "DejaVu Sans Mono",
                                "Liberation Mono",
                                "Menlo",
                                "Noto Sans Mono CJK SC",
                                "WenQuanYi Micro Hei Mono",
                                "Microsoft YaHei UI"};

} // namespace

QFont MONO() {
    QFont f = font_of(MONO_FAMILIES, 12, false);
    f.setStyleHint(QFont::Monospace);
    return f;
}
QFont BOLD() {
    return font_of(UI_FAMILIES, 13, true);
}
QFont TITLE_FONT() {
    return font_of(UI_FAMILIES, 18, true);
}

QColor gray(int percent) {
    const int level = static_cast<int>(std::lround(percent * 2.55));
    return QColor(level, level, level);
}

namespace theme {

namespace {

struct State {
    bool installed = false;
    QString mode = "System";
    QPalette platform_palette;
};

State& state() {
    static State s;
    return s;
}

bool platform_is_dark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    if (scheme != Qt::ColorScheme::Unknown)
        return scheme == Qt::ColorScheme::Dark;
#endif
    const QPalette& p = state().platform_palette;
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

QString hex(const QColor& c) {
    return c.name(QColor::HexRgb);
}

// Colours shared by palette and style sheet; pairs are (light, dark).
struct Colours {
    QColor window, card, card_border, text, muted, entry, entry_border, entry_disabled_text, button,
        button_hover, button_text, button_disabled_text, stop, stop_hover, about_border,
        about_hover, segment, segment_hover, log_bg, list_bg, list_hover, list_text, progress_bg,
        button_disabled, focus, result, failed;
};

Colours colours(bool dark) {
    Colours c;
    c.window = dark ? gray(14) : gray(92);
    c.card = dark ? gray(17) : gray(86);
    c.card_border = dark ? gray(30) : gray(70);
    c.text = dark ? QColor("#DCE4EE") : gray(10);
    // Secondary texts stay quieter than the body, yet readable (at least 4.5:1 on cards).
    c.muted = dark ? gray(60) : gray(36);
    c.entry = dark ? QColor("#343638") : QColor("#F9F9FA");
    c.entry_border = dark ? QColor("#565B5E") : QColor("#979DA2");
    c.entry_disabled_text = dark ? gray(60) : gray(45);
    // The buttons' text is read as body text: at least 4.5:1 on every face, in both
    // appearances (white on this blue is 5.7:1).
    c.button = QColor("#1F6AA5");
    c.button_hover = dark ? QColor("#144870") : QColor("#185A8D");
    c.button_text = QColor("#FFFFFF");
    c.stop = gray(40);
    c.stop_hover = gray(25);
    c.about_border = dark ? gray(35) : gray(55);
    c.about_hover = dark ? gray(22) : gray(82);
    c.segment = dark ? gray(29) : QColor("#5F666C");
    c.segment_hover = dark ? gray(41) : QColor("#50565B");
    c.log_bg = dark ? QColor("#1D1E1E") : QColor("#F9F9FA");
    c.list_bg = dark ? QColor("#2B2B2B") : QColor("#F2F2F2");
    c.list_hover = dark ? QColor("#3C3C3C") : QColor("#D8D8D8");
    c.list_text = dark ? QColor("#DADADA") : QColor("#1A1A1A");
    c.progress_bg = dark ? QColor("#4A4D50") : QColor("#939BA2");
    // Disabled buttons lose their colour, not only their text: busy and idle must differ. Their
    // captions stay readable (4.5:1): a disabled 停止 still says what it is.
    c.button_disabled = dark ? gray(24) : gray(78);
    c.button_disabled_text = dark ? gray(68) : gray(30);
    c.focus = c.text;
    // The result and failure lines are read as body text: 4.5:1 at least.
    c.result = dark ? QColor("#4C9BDB") : QColor("#1F5F96");
    c.failed = dark ? QColor("#EB7A7A") : QColor("#B42B2B");
    return c;
}

// Backgrounds of the production state under white text: 6.7, 5.4 and 6.3 to 1.
constexpr const char* PROD_BUSY = "#1F5F96";
constexpr const char* PROD_PASS = "#1B7A36";
constexpr const char* PROD_FAIL = "#B42B2B";

QPalette palette_for(const Colours& c) {
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, c.entry);
    p.setColor(QPalette::AlternateBase, c.card);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::Button, c.card);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::ToolTipBase, c.list_bg);
    p.setColor(QPalette::ToolTipText, c.list_text);
    p.setColor(QPalette::PlaceholderText, c.muted);
    p.setColor(QPalette::Highlight, c.button);
    p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
    p.setColor(QPalette::Link, QColor(OK_BLUE));
    p.setColor(QPalette::Light, c.card.lighter(130));
    p.setColor(QPalette::Midlight, c.card.lighter(110));
    p.setColor(QPalette::Mid, c.card_border);
    p.setColor(QPalette::Dark, c.card.darker(150));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.entry_disabled_text);
    return p;
}

// Widgets carry roles as dynamic properties ("muted", "hint", "result") or object names; the
// rules below give them the colours of the current appearance.
QString style_sheet(const Colours& c) {
    QString s;
    s += QString("QFrame#card, QFrame#chip_card { background: %1; border: 1px solid %2;"
                 " border-radius: 10px; }\n")
             .arg(hex(c.card), hex(c.card_border));
    s += "QFrame#card QLabel, QFrame#card QCheckBox, QFrame#chip_card QLabel"
         " { background: transparent; }\n";
    s += QString("QLabel[muted=\"true\"] { color: %1; }\n").arg(hex(c.muted));
    s += QString("QLabel[hint=\"true\"] { color: %1; }\n").arg(hex(c.muted));
    s += QString("QLabel[result=\"true\"] { color: %1; }\n").arg(hex(c.result));
    s += QString("QLabel[failed=\"true\"] { color: %1; }\n").arg(hex(c.failed));
    s += QString("QLineEdit { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                 " padding: 1px 6px; min-height: 22px; }\n"
                 "QLineEdit:disabled { color: %4; }\n")
             .arg(hex(c.entry), hex(c.text), hex(c.entry_border), hex(c.entry_disabled_text));
    s +=
        QString("QComboBox { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                " padding: 1px 6px; min-height: 22px; }\n"
                "QComboBox QAbstractItemView { background: %4; color: %5; border: 1px solid %3;"
                " outline: 0; selection-background-color: %6; selection-color: %5; }\n"
                "QComboBox QAbstractItemView::item { min-height: 22px; padding: 0 8px; }\n"
                // The arrow sits inside the rounded border, not in a raised box of its own.
                "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right;"
                " width: 22px; border: none; background: transparent; }\n"
                "QComboBox::down-arrow { image: none; }\n"
                "QComboBox QAbstractItemView::item:hover,"
                " QComboBox QAbstractItemView::item:selected { background: %6; color: %5; }\n")
            .arg(hex(c.entry), hex(c.text), hex(c.entry_border), hex(c.list_bg), hex(c.list_text),
                 hex(c.list_hover));
    // A transparent border shows the button's own background until the button has the focus.
    s += QString("QPushButton { background: %1; color: %2; border: 2px solid transparent;"
                 " border-radius: 6px; padding: 0 6px; min-height: 20px; }\n"
                 "QPushButton:hover { background: %3; }\n"
                 "QPushButton:focus { border-color: %4; }\n"
                 "QPushButton:disabled { background: %5; color: %6; }\n")
             .arg(hex(c.button), hex(c.button_text), hex(c.button_hover), hex(c.focus),
                  hex(c.button_disabled), hex(c.button_disabled_text));
    s += QString("QPushButton#btn_stop, QPushButton#btn_prod_stop { background: %1; }\n"
                 "QPushButton#btn_stop:hover, QPushButton#btn_prod_stop:hover { background: %2; }\n"
                 "QPushButton#btn_stop:disabled, QPushButton#btn_prod_stop:disabled {"
                 " background: %3; }\n")
             .arg(hex(c.stop), hex(c.stop_hover), hex(c.button_disabled));
    s += QString("QPushButton#btn_about { background: transparent; color: %1; border: 1px solid %2;"
                 " border-radius: 6px; padding: 0; min-height: 22px; max-height: 22px; }\n"
                 "QPushButton#btn_about:hover { background: %3; }\n"
                 "QPushButton#btn_about:focus { border-color: %4; }\n")
             .arg(hex(c.muted), hex(c.about_border), hex(c.about_hover), hex(c.focus));
    s += QString("QPushButton[segment=\"true\"] { background: %1; border-radius: 0; padding: 0 8px;"
                 " min-height: 20px; }\n"
                 "QPushButton[segment=\"true\"]:hover { background: %2; }\n"
                 "QPushButton[segment=\"true\"]:checked { background: %3; }\n"
                 "QPushButton[segment=\"true\"]:checked:hover { background: %4; }\n"
                 // Locked, a switch still shows which side it is on.
                 "QPushButton[segment=\"true\"]:disabled { background: %5; color: %6; }\n"
                 "QPushButton[segment=\"true\"]:checked:disabled { background: %1; color: %7; }\n")
             .arg(hex(c.segment), hex(c.segment_hover), hex(c.button), hex(c.button_hover),
                  hex(c.button_disabled), hex(c.button_disabled_text), hex(c.button_text));
    s += "QPushButton#seg_Dark, QPushButton#seg_single { border-top-left-radius: 6px;"
         " border-bottom-left-radius: 6px; }\n"
         "QPushButton#seg_System, QPushButton#seg_production { border-top-right-radius: 6px;"
         " border-bottom-right-radius: 6px; }\n";
    // The production state, read from across the bench: white on a strong colour while a board
    // is on (at least 4.5:1 in both appearances), the body's colours while none is.
    s += QString("QLabel#lbl_prod_state { background: %1; color: %2; border: 2px solid %3;"
                 " border-radius: 10px; padding: 4px 12px; }\n"
                 "QLabel#lbl_prod_state[state=\"waiting\"] { border-color: %4; }\n"
                 "QLabel#lbl_prod_state[state=\"busy\"] { background: %5; color: #FFFFFF;"
                 " border-color: %5; }\n"
                 "QLabel#lbl_prod_state[state=\"pass\"] { background: %6; color: #FFFFFF;"
                 " border-color: %6; }\n"
                 "QLabel#lbl_prod_state[state=\"fail\"] { background: %7; color: #FFFFFF;"
                 " border-color: %7; }\n")
             .arg(hex(c.entry), hex(c.text), hex(c.entry_border), hex(c.button), PROD_BUSY,
                  PROD_PASS, PROD_FAIL);
    // The chip card: a protected chip and a pending power cycle stand out; the power cycle's
    // banner is white on blue (6.7:1) until the next detect.
    s += QString(
             "QLabel#lbl_chip_state[chip_state=\"found\"] { color: %1; font-weight: bold; }\n"
             "QLabel#lbl_chip_state[chip_state=\"protected\"] { color: %2; font-weight: bold; }\n"
             "QLabel#lbl_chip_state[chip_state=\"power_cycle\"] { color: %2; font-weight: bold; }\n"
             "QFrame#chip_card QLabel#lbl_chip_banner { background: %3; color: #FFFFFF; "
             "border-radius: 6px;"
             " padding: 4px 8px; }\n")
             .arg(hex(c.result), hex(c.failed), PROD_BUSY);
    s += QString("QTableWidget#tbl_boards { background: %1; alternate-background-color: %2;"
                 " color: %3; border: 1px solid %4; border-radius: 6px; }\n")
             .arg(hex(c.entry), hex(c.card), hex(c.text), hex(c.entry_border));
    // The heights the window gives its buttons; without these the padding above decides.
    for (const int h : {26, 34})
        s += QString("QPushButton[fixed_height=\"%1\"] { min-height: %2px; max-height: %2px;"
                     " padding-top: 0; padding-bottom: 0; }\n")
                 .arg(h)
                 .arg(h - 4);
    // The buttons beside an entry: the recent firmware, the attached probes and their refresh.
    for (const char* name : {"btn_recent_firmware", "btn_probe_list", "btn_probe_refresh"})
        s += QString("QToolButton#%3 { background: %1; border: 2px solid %2;"
                     " border-radius: 6px; min-width: 24px; min-height: 22px; }\n"
                     "QToolButton#%3::menu-indicator { image: none; width: 0; }\n"
                     "QToolButton#%3:focus { border-color: %4; }\n")
                 .arg(hex(c.entry), hex(c.entry_border), name, hex(c.button));
    s += QString("QLineEdit:focus, QComboBox:focus { border-color: %1; }\n").arg(hex(c.button));
    s += QString("QPlainTextEdit#txt_log { background: %1; color: %2; border: 1px solid %3;"
                 " border-radius: 6px; padding: 2px; }\n"
                 "QPlainTextEdit#txt_log:focus { border-color: %4; }\n")
             .arg(hex(c.log_bg), hex(c.text), hex(c.entry_border), hex(c.button));
    s += QString(
             "QProgressBar { background: %1; border: none; border-radius: 3px; max-height: 6px; }\n"
             "QProgressBar::chunk { background: %2; border-radius: 3px; }\n")
             .arg(hex(c.progress_bg), hex(c.button));
    s += "QCheckBox { spacing: 6px; }\n";
    return s;
}

// Fusion with the check boxes and list arrows of our own look; everything else is Fusion's.
// The style sheet leaves these parts to the style, so both appearances get them.
class CorvaneStyle : public QProxyStyle {
public:
    CorvaneStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
            return 18;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox) {
            draw_check_box(option, painter);
            return;
        }
        if (element == PE_IndicatorArrowDown) {
            draw_arrow(option, painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

private:
    static void draw_check_box(const QStyleOption* option, QPainter* p) {
        const Colours c = colours(is_dark());
        const bool on = option->state & State_On;
        const bool enabled = option->state & State_Enabled;
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        QColor accent = c.button;
        if (option->state & State_MouseOver)
            accent = c.button_hover;
        if (!enabled)
            accent = c.entry_disabled_text;
        p->setPen(QPen(on ? accent : c.entry_border, 2));
        p->setBrush(on ? accent : Qt::transparent);
        p->drawRoundedRect(box, 4, 4);
        if (on) {
            QPainterPath tick;
            tick.moveTo(box.left() + box.width() * 0.22, box.top() + box.height() * 0.52);
            tick.lineTo(box.left() + box.width() * 0.42, box.top() + box.height() * 0.72);
            tick.lineTo(box.left() + box.width() * 0.78, box.top() + box.height() * 0.30);
            p->setPen(QPen(c.button_text, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p->setBrush(Qt::NoBrush);
            p->drawPath(tick);
        }
        p->restore();
    }

    static void draw_arrow(const QStyleOption* option, QPainter* p) {
        const Colours c = colours(is_dark());
        const QRectF r = option->rect;
        const double w = std::min(r.width(), r.height()) * 0.5;
        const QPointF centre = r.center();
        QPainterPath chevron;
        chevron.moveTo(centre.x() - w / 2, centre.y() - w / 4);
        chevron.lineTo(centre.x(), centre.y() + w / 4);
        chevron.lineTo(centre.x() + w / 2, centre.y() - w / 4);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->setPen(QPen(option->state & State_Enabled ? c.text : c.entry_disabled_text, 1.6,
                       Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(Qt::NoBrush);
        p->drawPath(chevron);
        p->restore();
    }
};

void apply() {
    const Colours c = colours(is_dark());
    qApp->setPalette(palette_for(c));
    qApp->setStyleSheet(style_sheet(c));
}

// The desktop's own palette under ours: an application palette without any role set falls
// back to it.
QPalette read_platform_palette() {
    qApp->setPalette(QPalette());
    return QGuiApplication::palette();
}

// The desktop switching between light and dark while we run: "System" follows it. Every
// widget hears of the change; one re-read per burst is enough.
class DesktopThemeWatch : public QObject {
public:
    explicit DesktopThemeWatch(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() == QEvent::ThemeChange && !pending_) {
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                pending_ = false;
                state().platform_palette = read_platform_palette();
                apply();
            });
        }
        return QObject::eventFilter(target, event);
    }

private:
    bool pending_ = false;
};

} // namespace

double contrast(const QColor& a, const QColor& b) {
    // WCAG 2's relative luminance of sRGB colours.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::vector<ButtonFace> button_faces(bool dark) {
    const Colours c = colours(dark);
    return {{"button", c.button_text, c.button},
            {"button hovered", c.button_text, c.button_hover},
            {"stop", c.button_text, c.stop},
            {"stop hovered", c.button_text, c.stop_hover},
            {"segment", c.button_text, c.segment},
            {"segment hovered", c.button_text, c.segment_hover},
            {"disabled", c.button_disabled_text, c.button_disabled},
            {"about", c.muted, c.window}};
}

void install() {
    State& s = state();
    if (s.installed || !qApp)
        return;
    s.platform_palette = QGuiApplication::palette();
    s.installed = true;
    qApp->installEventFilter(new DesktopThemeWatch(qApp));
    QApplication::setStyle(new CorvaneStyle);
    QFont ui;
    ui.setFamilies(UI_FAMILIES);
    ui.setPixelSize(13);
    QApplication::setFont(ui);
    apply();
}

void set_appearance_mode(const QString& mode) {
    install();
    state().mode = (mode == "Dark" || mode == "Light") ? mode : QString("System");
    apply();
}

QString appearance_mode() {
    return state().mode;
}

bool is_dark() {
    const QString& mode = state().mode;
    if (mode == "Dark")
        return true;
    if (mode == "Light")
        return false;
    return platform_is_dark();
}

} // namespace theme
} // namespace corvane::app_gui
