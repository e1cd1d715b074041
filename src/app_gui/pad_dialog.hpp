#pragma once

#include "app_gui/tool_dialog.hpp"

namespace corvane::app_gui {

// "补齐 (Pad)": pads a BIN with a fill byte to a whole number of pages.
class PadDialog : public ToolDialog {
    Q_OBJECT

public:
    // result keeps the last result line, shown in every pad dialog.
    PadDialog(QWidget* owner, const Fields& fields, Field& result, Host& host);

private:
    void build_options_row();
    void _browse_pad_in();
    void _browse_pad_out();
    void _on_pad();
    // The output follows the input while it is empty or still the name suggested for it.
    void follow_input();

    Field& result_;
    QString suggested_; // the output name last suggested
};

} // namespace corvane::app_gui
