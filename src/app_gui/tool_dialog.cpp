#include "app_gui/tool_dialog.hpp"

#include "app_gui/explain.hpp"
#include "app_gui/theme.hpp"
#include "app_gui/widget_helpers.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace corvane::app_gui {

void _center_dialog(QWidget* owner, QWidget* dialog, int w, int h) {
    // The owner's geometry must be settled before it is measured.
    QCoreApplication::sendPostedEvents(owner, QEvent::LayoutRequest);
    const QPoint origin = owner->mapToGlobal(QPoint(0, 0));
    const int x = origin.x() + std::max(0, (owner->width() - w) / 2);
    const int y = origin.y() + std::max(0, (owner->height() - h) / 4);
    dialog->setFixedSize(w, h);
    dialog->move(x, y);
}

ToolDialog::ToolDialog(QWidget* owner, const Fields& fields, Host& host, const char* name,
                       const QString& title, const QString& heading, const QString& subtitle)
    // A transient of the main window: it stays above it.
    : QDialog(owner), fields_(fields), host_(host), form_(fields), body_(new QVBoxLayout(this)),
      heading_(heading) {
    setObjectName(name);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    body_->setContentsMargins(18, 14, 18, 12);
    body_->setSpacing(0);
    QLabel* head = label(heading, this);
    head->setFont(BOLD());
    body_->addWidget(head);
    body_->addWidget(label(subtitle, this, "muted"));
    body_->addSpacing(6);
}

QLabel* ToolDialog::result_label(const char* name, Field& result) {
    QLabel* l = label({}, this, "result");
    l->setObjectName(name);
    bind(result, l);
    result_ = &result;
    return l;
}

void ToolDialog::refuse(const QString& title, const QString& message) {
    host_.show_error(this, title, message);
    Q_EMIT failed(QString("%1 未执行: %2").arg(heading_, title));
}

void ToolDialog::report_failure(const QString& title, const QString& message) {
    if (result_)
        result_->set_text({});
    host_.show_error(this, title, in_chinese(message));
    Q_EMIT logged(QString("%1: %2").arg(title, in_chinese_line(message)));
    Q_EMIT failed(title);
}

} // namespace corvane::app_gui
