#pragma once

#include "app_gui/host.hpp"
#include "fw_image/option_bytes.hpp"

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::app_gui {

// The option bytes of the chip on the probe: read, the USER bits, DATA0, DATA1 and WP edited,
// and written. It runs nothing itself: reading and writing are the window's option bytes
// operation, on its job controller, and the dialog shows what a run read.
class OptionBytesDialog : public QDialog {
    Q_OBJECT

public:
    // run: starts the operation with these "NAME=VALUE" settings (none: only read).
    OptionBytesDialog(QWidget* owner, Host& host,
                      std::function<void(std::vector<std::string>)> run);

    // The bytes a run read: the fields show them, and a write changes what differs from them.
    void show_bytes(const fw_image::OptionBytes& bytes, std::int64_t flash_size);
    // While a job runs, neither button starts another.
    void set_busy(bool busy);

private:
    void _read();
    void _write();
    // What the fields change from the bytes read, as settings; ArgumentError for a field that
    // holds no value.
    std::vector<std::string> changed_settings() const;
    void show_protection(std::uint16_t wp);

    Host& host_;
    std::function<void(std::vector<std::string>)> run_;
    std::optional<fw_image::OptionBytes> read_; // as the chip had them
    std::int64_t flash_size_ = fw_image::FLASH_SIZE_DEFAULT;
    QLabel* spc_ = nullptr;
    std::vector<QCheckBox*> user_bits_; // in the order of USER_BITS
    QLineEdit* data0_ = nullptr;
    QLineEdit* data1_ = nullptr;
    QLineEdit* wp_ = nullptr;
    QLabel* wp_pages_ = nullptr;
    QPushButton* read_button_ = nullptr;
    QPushButton* write_button_ = nullptr;
};

} // namespace corvane::app_gui
