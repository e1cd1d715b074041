#pragma once

#include "app_gui/tool_dialog.hpp"

namespace corvane::app_gui {

// "拼接 (Merge)": bootloader, application and valid flag into one image of the whole flash,
// with a map of where each part would land.
class MergeDialog : public ToolDialog {
    Q_OBJECT

public:
    // result keeps the last result line, shown in every merge dialog.
    MergeDialog(QWidget* owner, const Fields& fields, Field& result, Host& host);

private:
    void build_layout_row();
    void _browse_bl();
    void _browse_app();
    void _browse_merge_out();
    void _suggest_merge_output();
    // The output follows the application while it is empty or still the name suggested for it.
    void follow_app();
    void _on_merge();

    Field& result_;
    QString suggested_; // the output name last suggested
};

} // namespace corvane::app_gui
