#pragma once

#include "fw_image/fw_image.hpp"

#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::app_gui {

class Field;

// Where bootloader, application and flag word would land in the merged image, with the 0xFF
// gaps between them. The merge itself decides; this only shows its verdict before it runs.
struct MapRegion {
    enum class Kind { Bootloader, App, Flag, Gap };
    Kind kind = Kind::Gap;
    std::int64_t start = 0; // absolute address
    std::int64_t size = 0;
    bool bad = false; // overlaps another region or leaves the flash
};

struct FlashLayout {
    std::int64_t base = 0;
    std::int64_t size = 0;          // 0 when the flash size has no usable value: nothing to draw
    std::vector<MapRegion> regions; // by start address; gaps only inside the flash
    QString problem; // the merge's own message for the first rule it would break, else empty
};

// The parts as the merge sees them (no value: no file yet); addresses and flash size as parsed.
FlashLayout flash_layout_of(const std::optional<fw_image::MergePart>& bootloader,
                            const std::optional<fw_image::MergePart>& app,
                            std::optional<std::int64_t> app_addr,
                            std::optional<std::int64_t> flag_addr,
                            std::optional<std::int64_t> flash_size);

// The same for two BIN files of these sizes.
FlashLayout flash_layout(std::optional<std::int64_t> bootloader_size,
                         std::optional<std::int64_t> app_size, std::optional<std::int64_t> app_addr,
                         std::optional<std::int64_t> flag_addr,
                         std::optional<std::int64_t> flash_size);

// A bar of the whole flash, redrawn whenever one of its fields is written.
class FlashMapView : public QWidget {
    Q_OBJECT

public:
    FlashMapView(Field& bootloader, Field& app, Field& app_addr, Field& flag_addr,
                 Field& flash_size, QWidget* parent = nullptr);

    const FlashLayout& layout_now() const { return layout_; }
    // Where each region is drawn on a bar w pixels wide: the parts in address order, the 0xFF
    // fill in the room between them.
    std::vector<std::pair<MapRegion, QRect>> placed(int w, const QRect& bar) const;
    QSize sizeHint() const override { return {600, 66}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override; // tool tips per region

private:
    struct FileReading {
        std::string path;
        std::int64_t size = -1; // -1: no regular file under that name
        std::filesystem::file_time_type time;
        std::optional<fw_image::MergePart> part;
        QString problem; // the reader's message for a file it cannot read
    };
    static const FileReading& read(const Field& f, FileReading& kept);
    void refresh();
    int x_of(std::int64_t address, int width) const;

    Field& bootloader_;
    Field& app_;
    Field& app_addr_;
    Field& flag_addr_;
    Field& flash_size_;
    FileReading bootloader_read_;
    FileReading app_read_;
    FlashLayout layout_;
};

} // namespace corvane::app_gui
