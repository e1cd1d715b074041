#pragma once

#include "transfer/sender.hpp"

#include <QObject>
#include <QString>

#include <memory>

class QTimer;

namespace corvane::app_gui {

// One Y-Modem transfer at a time, run on a worker thread so the window never waits for the
// port; what the worker tells is taken by a poll on the window's thread and handed on through
// the signals.
class SerialController : public QObject {
    Q_OBJECT

public:
    explicit SerialController(QObject* parent = nullptr);
    ~SerialController() override; // stops a transfer and waits for its port to be restored

    bool busy() const { return run_ != nullptr; }
    // Nothing happens while busy. Throws when the worker cannot be started.
    void start(transfer::SendRequest request);
    // The receiver is told (CAN CAN) and the port restored; false when nothing runs.
    bool stop();

    struct Run; // shared with the worker

Q_SIGNALS:
    void busy_changed(bool busy);
    void logged(const QString& line);
    void progress(int percent, const QString& text);
    void finished(const transfer::SendResult& result);

private:
    void _poll();

    std::shared_ptr<Run> run_;
    QTimer* poll_ = nullptr;
};

} // namespace corvane::app_gui
