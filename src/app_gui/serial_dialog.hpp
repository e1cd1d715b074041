#pragma once

#include "app_gui/tool_dialog.hpp"

class QComboBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace corvane::transfer {
struct SendResult;
}

namespace corvane::app_gui {

class SerialController;

// "串口升级": sends the application to a board's bootloader over a serial port (Y-Modem), on a
// worker, with its own progress bar and log. The file is the firmware field's unless another
// is chosen.
class SerialDialog : public ToolDialog {
    Q_OBJECT

public:
    SerialDialog(QWidget* owner, const Fields& fields, Host& host);

private:
    void build_port_row();
    void build_run_row();
    void _refresh_ports();
    void _browse_file();
    void _on_send();
    void _on_stop();
    void on_finished(const transfer::SendResult& result);
    void append_log(const QString& line);
    QString file_to_send() const;

    SerialController* controller_;
    QComboBox* port_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* stop_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
};

} // namespace corvane::app_gui
