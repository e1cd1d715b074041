#include "transfer/sender.hpp"

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/serial_port.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "transfer/ymodem.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvane::transfer {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the stop request: a stop is answered within this.
constexpr milliseconds STOP_SLICE{50};
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr std::uint8_t CANCEL[] = {CAN, CAN};

enum class Reply { ack, nak, request, cancel, timeout };

// The stop request, raised out of any wait.
struct Stopped {
    int signal;
};

std::string block_label(std::size_t number) {
    return number == 0 ? std::string("文件头 (第 0 块)") : fmt::format("第 {} 块", number);
}

// One transfer on an open port; every failure leaves it as an Error with its cause.
class Session {
public:
    Session(SerialPort& port, const Timing& timing, SendObserver& observer,
            const engine::StopToken& stop, SendResult& result)
        : port_(port), timing_(timing), observer_(observer), stop_(stop), result_(result) {}

    void run(const Payload& payload, const std::string& trigger) {
        if (!trigger.empty())
            write(trigger);
        await_first_request();
        deliver(header_block(payload.name, static_cast<std::int64_t>(payload.data.size())), 0);
        await_request(timing_.reply);
        const std::span<const std::uint8_t> data(payload.data);
        for (std::size_t offset = 0, number = 1; offset < data.size();
             offset += DATA_BLOCK_SIZE, ++number) {
            const auto chunk =
                data.subspan(offset, std::min(DATA_BLOCK_SIZE, data.size() - offset));
            deliver(frame_block(static_cast<std::uint8_t>(number), chunk, 0xFF), number);
            ++result_.blocks;
            result_.bytes += static_cast<std::int64_t>(chunk.size());
            observer_.progress(result_);
        }
        end_of_file();
        await_request(timing_.reply);
        close_batch();
    }

private:
    void write(std::string_view text) {
        port_.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }

    // The next answer within the time given. A bootloader's text is skipped; a receiver's
    // requests for the transfer to begin ('C') count only where they are asked for, since a
    // receiver repeats them until its first block comes.
    Reply await(milliseconds within, bool requests_count) {
        const Clock::time_point deadline = Clock::now() + within;
        for (;;) {
            if (stop_.requested())
                throw Stopped{stop_.signal()};
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left <= milliseconds::zero())
                return Reply::timeout;
            std::uint8_t byte = 0;
            if (port_.read(std::span(&byte, 1), std::min(left, STOP_SLICE)) == 0)
                continue;
            const bool after_can = last_was_can_;
            last_was_can_ = byte == CAN;
            if (byte == CAN && after_can)
                return Reply::cancel;
            if (byte == ACK)
                return Reply::ack;
            if (byte == NAK)
                return Reply::nak;
            if (byte == CRC_REQUEST && requests_count)
                return Reply::request;
        }
    }

    [[noreturn]] void cancelled(std::size_t number) const {
        throw Error(fmt::format("接收端取消了传输 (CAN CAN), 在{}", block_label(number)),
                    Cause::receiver_cancelled);
    }

    void await_first_request() {
        const Clock::time_point deadline = Clock::now() + timing_.first_request;
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const Reply reply = await(std::max(left, milliseconds::zero()), true);
            if (reply == Reply::request)
                return;
            if (reply == Reply::cancel)
                cancelled(0);
            if (reply == Reply::timeout)
                throw Error(
                    fmt::format("接收端无应答: 串口 {} 上 {} 秒内没有收到接收端的 'C'",
                                port_.name(),
                                std::chrono::duration<double>(timing_.first_request).count()),
                    Cause::no_receiver);
        }
    }

    // Receivers ask again ('C') before the first data block and before the closing block 0;
    // one that does not is sent them after the reply time-out all the same.
    void await_request(milliseconds within) {
        if (await(within, true) == Reply::cancel)
            cancelled(0);
    }

    void retry_or_fail(int& attempts, std::string_view label, Reply reply) {
        if (++attempts > timing_.retries) {
            port_.write(CANCEL);
            throw Error(
                fmt::format("{}重发 {} 次仍未被接收端确认, 已取消传输", label, timing_.retries),
                Cause::transfer_failed);
        }
        ++result_.retries;
        observer_.note(fmt::format("{}{}, 重发 ({}/{})", label,
                                   reply == Reply::nak ? "被拒收 (NAK)" : "无应答", attempts,
                                   timing_.retries));
    }

    // Sends a block until the receiver acknowledges it.
    void deliver(const std::vector<std::uint8_t>& block, std::size_t number) {
        const std::string label = block_label(number);
        for (int attempts = 0;;) {
            port_.write(block);
            const Reply reply = await(timing_.reply, false);
            if (reply == Reply::ack)
                return;
            if (reply == Reply::cancel)
                cancelled(number);
            retry_or_fail(attempts, label, reply);
        }
    }

    // The file is whole once its EOT is acknowledged. A receiver that ends right after the
    // empty block 0 closing the batch (rb flushes its output as it exits, a bootloader jumps to
    // the new application) may never acknowledge it, so silence ends the transfer. One that
    // asks again ('C') or refuses it did not get it: a receiver busy writing the file when the
    // block came throws away what waits on its line before it asks for the next file.
    void close_batch() {
        for (int attempts = 0;;) {
            port_.write(closing_block());
            const Reply reply = await(timing_.reply, true);
            if (reply == Reply::ack)
                return;
            if (reply == Reply::cancel)
                throw Error("接收端取消了传输 (CAN CAN), 在结束块时", Cause::receiver_cancelled);
            if (reply == Reply::timeout || ++attempts > timing_.retries) {
                observer_.note("接收端没有确认结束块 (第 0 块); 文件已全部被确认");
                return;
            }
        }
    }

    // Receivers answer the first EOT with NAK, to be sure it was no noise, and the second with
    // ACK.
    void end_of_file() {
        constexpr std::uint8_t eot[] = {EOT};
        bool first_nak = true;
        for (int attempts = 0;;) {
            port_.write(eot);
            const Reply reply = await(timing_.reply, false);
            if (reply == Reply::ack)
                return;
            if (reply == Reply::cancel)
                throw Error("接收端取消了传输 (CAN CAN), 在文件结束 (EOT) 时",
                            Cause::receiver_cancelled);
            if (reply == Reply::nak && std::exchange(first_nak, false))
                continue;
            retry_or_fail(attempts, "文件结束 (EOT)", reply);
        }
    }

    SerialPort& port_;
    const Timing& timing_;
    SendObserver& observer_;
    const engine::StopToken& stop_;
    SendResult& result_;
    bool last_was_can_ = false;
};

} // namespace

Payload load_payload(const std::string& path) {
    if (!is_file_utf8(path))
        throw Error(fmt::format("找不到文件: {}", path), Cause::file_error);
    fw_image::Image image;
    try {
        image = fw_image::read_image(u8path(path), 0);
    } catch (const Error& e) {
        throw Error(e.what(), e.cause(), "无法读取固件");
    }
    if (image.total_size() == 0)
        throw Error(fmt::format("固件没有数据, 无可发送: {}", path), Cause::invalid_argument);
    Payload p;
    p.data = fw_image::flat_bytes(image);
    p.file_size = static_cast<std::int64_t>(p.data.size());
    fw_image::pad_bytes(p.data, static_cast<std::int64_t>(DATA_BLOCK_SIZE), 0xFF);
    const std::string base = path_text(u8path(path).filename());
    p.name = image.format == fw_image::ImageFormat::Bin ? base : split_ext(base).root + ".bin";
    return p;
}

void send_payload(SerialPort& port, const Payload& payload, const std::string& trigger,
                  const Timing& timing, SendObserver& observer, const engine::StopToken& stop,
                  SendResult& result) {
    try {
        Session(port, timing, observer, stop, result).run(payload, trigger);
    } catch (const Stopped& s) {
        port.write(CANCEL);
        throw Error("传输已停止, 已向接收端发送取消 (CAN CAN)", Cause::stopped, {},
                    s.signal != 0 ? SIGNAL_STATUS_BASE + s.signal : 1);
    }
}

SendResult send(const SendRequest& request, SendObserver& observer, const engine::StopToken& stop) {
    const Clock::time_point started = Clock::now();
    SendResult result;
    result.file = request.file;
    result.port = request.port;
    try {
        const std::string trigger = parse_escapes(request.trigger);
        const Payload payload = load_payload(request.file);
        result.name = payload.name;
        result.file_size = payload.file_size;
        result.total = static_cast<std::int64_t>(payload.data.size());
        SerialPort port(request.port, request.baud);
        observer.waiting(result);
        send_payload(port, payload, trigger, request.timing, observer, stop, result);
    } catch (const Error& e) {
        result.status = e.status();
        result.cause = e.cause();
        result.message = e.full_message();
    } catch (const std::exception& e) {
        result.status = 1;
        result.cause = Cause::unknown;
        result.message = fmt::format("串口发送失败: {}", e.what());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return result;
}

} // namespace corvane::transfer
