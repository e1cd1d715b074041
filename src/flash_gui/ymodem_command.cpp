#include "common/error.hpp"
#include "common/serial_port.hpp"
#include "engine/progress.hpp"
#include "flash_gui/commands.hpp"
#include "flash_gui/printer.hpp"
#include "flash_gui/stop_signals.hpp"
#include "fw_image/fw_image.hpp"
#include "transfer/sender.hpp"

#include <fmt/format.h>

namespace corvane::flash_gui {

namespace {

// The transfer's events as the printers show a device run's progress.
class TransferPrinter final : public transfer::SendObserver {
public:
    explicit TransferPrinter(Printer& printer) : printer_(printer) {}
    void waiting(const transfer::SendResult& r) override {
        printer_.note(fmt::format("串口 {}: 等待接收端请求 ('C')…", r.port));
    }
    void progress(const transfer::SendResult& r) override {
        printer_.progress({engine::Phase::sending, r.bytes, r.total});
    }
    void note(const std::string& text) override { printer_.note(text); }

private:
    Printer& printer_;
};

long long positive(const std::string& text, std::string_view what) {
    const auto value = fw_image::parse_int(text);
    if (!value || *value <= 0 || *value > 100'000'000)
        throw Error(fmt::format("{}无效: {}", what, text));
    return *value;
}

} // namespace

int run_ymodem(const Options& args) {
    transfer::SendRequest request;
    request.file = args.ymodem;
    request.port = args.port;
    request.baud = static_cast<int>(positive(args.baud, "波特率"));
    request.trigger = args.ymodem_trigger;
    request.timing.first_request = std::chrono::seconds(positive(args.ymodem_wait, "等待秒数"));
    engine::StopSource stop;
    const StopSignals signals(stop);
    Printer& printer = printer_for(args);
    TransferPrinter observer(printer);
    const transfer::SendResult result = transfer::send(request, observer, stop.token());
    printer.ymodem_result(result);
    return result.status;
}

int run_list_ports(const Options& args) {
    printer_for(args).port_list(list_serial_ports());
    return 0;
}

} // namespace corvane::flash_gui
