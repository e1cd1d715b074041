#include "app_gui/flash_map.hpp"

#include "app_gui/bound_field.hpp"
#include "app_gui/explain.hpp"
#include "app_gui/theme.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"

#include <fmt/format.h>

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <filesystem>

namespace corvane::app_gui {

namespace fs = std::filesystem;
using std::int64_t;

namespace {

QString addr(int64_t a) {
    return QString::fromStdString(fmt::format("0x{:08X}", a));
}

bool in_address_space(int64_t address) {
    return address >= 0 && address <= 0xFFFFFFFF;
}

bool overlaps(const MapRegion& a, const MapRegion& b) {
    return a.size > 0 && b.size > 0 && a.start < b.start + b.size && b.start < a.start + a.size;
}

QString kind_name(MapRegion::Kind k) {
    switch (k) {
    case MapRegion::Kind::Bootloader:
        return "Bootloader";
    case MapRegion::Kind::App:
        return "APP";
    case MapRegion::Kind::Flag:
        return "标志";
    case MapRegion::Kind::Gap:
        break;
    }
    return "0xFF";
}

} // namespace

FlashLayout flash_layout(std::optional<int64_t> bootloader_size, std::optional<int64_t> app_size,
                         std::optional<int64_t> app_addr, std::optional<int64_t> flag_addr,
                         std::optional<int64_t> flash_size) {
    const auto bin = [](std::optional<int64_t> size) {
        return size ? std::optional(fw_image::MergePart::bin(*size)) : std::nullopt;
    };
    return flash_layout_of(bin(bootloader_size), bin(app_size), app_addr, flag_addr, flash_size);
}

FlashLayout flash_layout_of(const std::optional<fw_image::MergePart>& bootloader,
                            const std::optional<fw_image::MergePart>& app,
                            std::optional<int64_t> app_addr, std::optional<int64_t> flag_addr,
                            std::optional<int64_t> flash_size) {
    FlashLayout out;
    out.base = fw_image::FLASH_BASE_DEFAULT;
    if (!app_addr || !flag_addr || !flash_size) {
        out.problem = "地址或 Flash 大小无效。";
        return out;
    }
    if (*flash_size <= 0) {
        // The dialog refuses it before the merge runs; no address is to blame.
        out.problem = "地址或 Flash 大小无效。";
        return out;
    }
    if (*flash_size > fw_image::MAX_IMAGE_SIZE) {
        // No flash has that size: nothing to draw, only the merge's verdict.
        out.problem = QString::fromStdString(
            fw_image::merge_layout(std::nullopt, std::nullopt, *app_addr, *flag_addr, *flash_size)
                .problem);
        return out;
    }
    out.size = *flash_size;
    const int64_t base = out.base;
    const int64_t end = base + out.size;

    // The merge's own rules decide; the map only shows their verdict. A part whose address
    // lies beyond the 32-bit address space has no place on the bar, and placing it could
    // overflow: only the verdict tells of it.
    const bool app_known = in_address_space(*app_addr);
    const bool flag_known = in_address_space(*flag_addr);
    const fw_image::MergeLayout merge = fw_image::merge_layout(
        bootloader, app_known ? app : std::nullopt, *app_addr, *flag_addr, *flash_size);
    out.problem = QString::fromStdString(merge.problem);
    // The merge checks the two addresses before the parts, and stops at the first rule broken:
    // red goes only where that rule points. With the flag outside the flash, the application's
    // region (up to the flag) means nothing, and a correct application must not look wrong.
    const bool app_addr_bad = *app_addr < base || *app_addr - base >= out.size;
    const bool flag_addr_bad =
        !app_addr_bad && (*flag_addr < base || out.size < 4 || *flag_addr - base > out.size - 4);
    const bool parts_judged = !app_addr_bad && !flag_addr_bad;

    std::vector<MapRegion> parts;
    for (const fw_image::PlacedExtent& p : merge.bootloader)
        parts.push_back({MapRegion::Kind::Bootloader, p.extent.address, p.extent.size,
                         parts_judged && p.outside_region});
    for (const fw_image::PlacedExtent& p : merge.app)
        parts.push_back({MapRegion::Kind::App, p.extent.address, p.extent.size,
                         app_addr_bad || (parts_judged && p.outside_region)});
    if (merge.app.empty() && app_known) // where the application goes, before one is chosen
        parts.push_back({MapRegion::Kind::App, *app_addr, 0, app_addr_bad});
    if (flag_known)
        parts.push_back({MapRegion::Kind::Flag, *flag_addr, 4, flag_addr_bad});

    // A part that breaks its rule takes the red to whatever it runs into.
    if (parts_judged) {
        std::vector<bool> hit(parts.size(), false);
        for (std::size_t i = 0; i < parts.size(); ++i)
            for (std::size_t j = 0; j < parts.size(); ++j)
                if (i != j && parts[j].bad && overlaps(parts[i], parts[j]))
                    hit[i] = true;
        for (std::size_t i = 0; i < parts.size(); ++i)
            parts[i].bad = parts[i].bad || hit[i];
    }

    // The 0xFF fill: whatever of the flash no region covers.
    std::vector<std::pair<int64_t, int64_t>> covered;
    for (const MapRegion& r : parts)
        if (r.size > 0)
            covered.emplace_back(std::max(r.start, base), std::min(r.start + r.size, end));
    std::sort(covered.begin(), covered.end());
    int64_t at = base;
    for (const auto& [from, to] : covered) {
        if (from > at)
            parts.push_back({MapRegion::Kind::Gap, at, from - at, false});
        at = std::max(at, to);
    }
    if (at < end)
        parts.push_back({MapRegion::Kind::Gap, at, end - at, false});

    std::stable_sort(parts.begin(), parts.end(),
                     [](const MapRegion& a, const MapRegion& b) { return a.start < b.start; });
    out.regions = std::move(parts);
    return out;
}

FlashMapView::FlashMapView(Field& bootloader, Field& app, Field& app_addr, Field& flag_addr,
                           Field& flash_size, QWidget* parent)
    : QWidget(parent), bootloader_(bootloader), app_(app), app_addr_(app_addr),
      flag_addr_(flag_addr), flash_size_(flash_size) {
    setMinimumHeight(66);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (Field* f : {&bootloader_, &app_, &app_addr_, &flag_addr_, &flash_size_})
        connect(f, &Field::written, this, &FlashMapView::refresh);
    refresh();
}

// A chosen file as the merge will read it (by its content, whatever its name). The reading is
// kept while the file keeps its name, size and time: the addresses are typed a key at a time
// and a large HEX must not be read again for each.
const FlashMapView::FileReading& FlashMapView::read(const Field& f, FileReading& kept) {
    const std::string path = trim(f.utf8());
    std::error_code ec;
    const fs::path p = u8path(path);
    const bool regular = !path.empty() && fs::is_regular_file(p, ec);
    const auto size = regular ? static_cast<int64_t>(fs::file_size(p, ec)) : -1;
    const auto time = regular ? fs::last_write_time(p, ec) : fs::file_time_type{};
    if (kept.path == path && kept.size == size && kept.time == time)
        return kept;
    kept = {path, size, time, std::nullopt, {}};
    if (!regular || ec)
        return kept;
    try {
        kept.part = fw_image::MergePart::of(fw_image::read_image(p, 0));
    } catch (const std::exception& e) {
        kept.problem = QString::fromStdString(e.what());
    }
    return kept;
}

void FlashMapView::refresh() {
    const FileReading& bootloader = read(bootloader_, bootloader_read_);
    const FileReading& app = read(app_, app_read_);
    const QString unreadable = bootloader.problem.isEmpty() ? app.problem : bootloader.problem;
    const auto app_addr = fw_image::parse_int(app_addr_.utf8());
    const auto flag_addr = fw_image::parse_int(flag_addr_.utf8());
    const auto flash_size = fw_image::parse_int(flash_size_.utf8());
    layout_ = flash_layout_of(bootloader.part, app.part, app_addr, flag_addr, flash_size);
    // The merge reads its files after checking the addresses and before placing them.
    if (!unreadable.isEmpty() && layout_.size > 0 &&
        fw_image::merge_layout(std::nullopt, std::nullopt, *app_addr, *flag_addr, *flash_size)
            .problem.empty())
        layout_.problem = unreadable;
    update();
}

std::vector<std::pair<MapRegion, QRect>> FlashMapView::placed(int w, const QRect& bar) const {
    // Left to right, each part at least 3 pixels wide: on a large flash the small parts would
    // otherwise all land on the same pixels. A part that
    // lies off the flash has no place on the bar (the verdict below it tells of it).
    std::vector<std::pair<MapRegion, QRect>> out;
    const int64_t end = layout_.base + layout_.size;
    int taken = 0;
    for (const MapRegion& r : layout_.regions) {
        if (r.start >= end || r.start + std::max<int64_t>(r.size, 1) <= layout_.base)
            continue;
        if (r.kind == MapRegion::Kind::Gap)
            continue;
        // A part too small for its own pixels goes after the one before it; a larger one stays
        // where it is, so that an overlap shows as one.
        int x0 = x_of(r.start, w);
        int x1 = x_of(r.start + r.size, w);
        if (x1 - x0 < 3) {
            x0 = std::max(x0, taken);
            x1 = x0 + 3;
        }
        if (x1 > w) {
            x1 = w;
            x0 = std::max(0, std::min(x0, w - 3));
        }
        out.push_back({r, QRect(x0, bar.top(), x1 - x0, bar.height())});
        taken = std::max(taken, x1);
    }
    // The fill takes what the parts leave.
    std::vector<std::pair<MapRegion, QRect>> with_gaps;
    int at = 0;
    for (const auto& part : out) {
        if (part.second.left() > at)
            with_gaps.push_back({MapRegion{MapRegion::Kind::Gap, 0, 0, false},
                                 QRect(at, bar.top(), part.second.left() - at, bar.height())});
        with_gaps.push_back(part);
        at = std::max(at, part.second.right() + 1);
    }
    if (at < w)
        with_gaps.push_back({MapRegion{MapRegion::Kind::Gap, 0, 0, false},
                             QRect(at, bar.top(), w - at, bar.height())});
    return with_gaps;
}

int FlashMapView::x_of(int64_t address, int width) const {
    if (layout_.size <= 0)
        return 0;
    const int64_t offset = std::clamp<int64_t>(address - layout_.base, 0, layout_.size);
    return static_cast<int>(static_cast<double>(offset) * width /
                            static_cast<double>(layout_.size));
}

void FlashMapView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = theme::is_dark();
    const QColor text = dark ? QColor("#DCE4EE") : gray(10);
    const QColor muted = dark ? gray(60) : gray(36);
    const QColor red(ERROR_RED);
    const QColor red_text = dark ? QColor("#EB7A7A") : QColor("#B42B2B"); // readable as text
    const int w = width() - 1;
    const QRect bar(0, 0, w, 26);

    QFont small = font();
    small.setPixelSize(11);
    p.setFont(small);

    if (layout_.size <= 0) {
        p.setPen(QPen(red, 1));
        p.drawRoundedRect(bar, 4, 4);
        p.drawText(bar, Qt::AlignCenter,
                   p.fontMetrics().elidedText(in_chinese_line(layout_.problem), Qt::ElideRight, w));
        return;
    }

    QPainterPath clip;
    clip.addRoundedRect(bar, 4, 4);
    p.setClipPath(clip);
    for (const auto& [r, rect] : placed(w, bar)) {
        QColor fill;
        switch (r.kind) {
        case MapRegion::Kind::Bootloader:
            fill = QColor("#3B8ED0");
            break;
        case MapRegion::Kind::App:
            fill = QColor("#2FA572");
            break;
        case MapRegion::Kind::Flag:
            fill = QColor("#E8A33D");
            break;
        case MapRegion::Kind::Gap:
            fill = dark ? gray(28) : gray(80);
            break;
        }
        if (r.bad) {
            fill = red;
            fill.setAlpha(210);
        }
        p.fillRect(rect, fill);
        QString caption = r.kind == MapRegion::Kind::Gap
                              ? QString("0xFF")
                              : QString("%1 %2 B").arg(kind_name(r.kind)).arg(r.size);
        const QFontMetrics fm(small);
        if (fm.horizontalAdvance(caption) + 8 > rect.width())
            caption = kind_name(r.kind);
        if (fm.horizontalAdvance(caption) + 8 <= rect.width()) {
            p.setPen(r.kind == MapRegion::Kind::Gap && !r.bad ? muted : QColor("#FFFFFF"));
            p.drawText(rect, Qt::AlignCenter, caption);
        }
    }
    p.setClipping(false);
    p.setPen(QPen(dark ? gray(30) : gray(70), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(bar, 4, 4);

    // Addresses under the bar: start and end of the flash, and the application when they
    // leave room for it.
    const QFontMetrics fm(small);
    const int y = bar.bottom() + 4;
    const QString start_text = addr(layout_.base);
    const QString end_text = addr(layout_.base + layout_.size);
    p.setPen(muted);
    p.drawText(QRect(0, y, w, 14), Qt::AlignLeft | Qt::AlignTop, start_text);
    p.drawText(QRect(0, y, w, 14), Qt::AlignRight | Qt::AlignTop, end_text);
    int taken_until = fm.horizontalAdvance(start_text) + 8;
    const int end_from = w - fm.horizontalAdvance(end_text) - 8;
    for (const MapRegion& r : layout_.regions) {
        if (r.kind == MapRegion::Kind::Gap || r.start == layout_.base)
            continue;
        const QString t = addr(r.start);
        const int x = x_of(r.start, w);
        const int tw = fm.horizontalAdvance(t);
        if (x >= taken_until && x + tw <= end_from) {
            p.setPen(r.bad ? red_text : muted);
            p.drawText(QRect(x, y, tw + 2, 14), Qt::AlignLeft | Qt::AlignTop, t);
            taken_until = x + tw + 8;
        }
    }

    // One line below: the merge's verdict before it runs.
    const QRect line(0, y + 18, w, 14);
    if (!layout_.problem.isEmpty()) {
        p.setPen(red_text);
        p.drawText(line, Qt::AlignLeft | Qt::AlignTop,
                   p.fontMetrics().elidedText(in_chinese_line(layout_.problem), Qt::ElideRight, w));
        return;
    }
    int64_t free_bytes = 0;
    QString flag;
    for (const MapRegion& r : layout_.regions) {
        if (r.kind == MapRegion::Kind::Gap)
            free_bytes += r.size;
        if (r.kind == MapRegion::Kind::Flag)
            flag = QString("标志 @%1  |  ").arg(addr(r.start));
    }
    p.setPen(text);
    p.drawText(
        line, Qt::AlignLeft | Qt::AlignTop,
        QString("%1Flash %2 B  |  0xFF 填充 %3 B").arg(flag).arg(layout_.size).arg(free_bytes));
}

bool FlashMapView::event(QEvent* e) {
    if (e->type() != QEvent::ToolTip)
        return QWidget::event(e);
    const auto* help = static_cast<QHelpEvent*>(e);
    const int w = width() - 1;
    for (auto it = layout_.regions.rbegin(); it != layout_.regions.rend(); ++it) {
        const int x0 = x_of(it->start, w);
        const int x1 = std::max(x0 + 3, x_of(it->start + it->size, w));
        if (help->pos().x() >= x0 && help->pos().x() <= x1 && help->pos().y() <= 26) {
            const QString last = it->size > 0 ? addr(it->start + it->size - 1) : addr(it->start);
            QToolTip::showText(help->globalPos(),
                               QString("%1  %2 – %3  (%4 B)")
                                   .arg(kind_name(it->kind), addr(it->start), last)
                                   .arg(it->size),
                               this);
            return true;
        }
    }
    // Below the bar the verdict, which may be cut short: whole in its tip.
    if (!layout_.problem.isEmpty()) {
        QToolTip::showText(help->globalPos(), in_chinese(layout_.problem), this);
        return true;
    }
    QToolTip::hideText();
    e->ignore();
    return true;
}

} // namespace corvane::app_gui
