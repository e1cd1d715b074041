#include "production/serial_counter.hpp"

#include "common/durable.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvane::production {
namespace {

namespace fs = std::filesystem;

// The state file is a few dozen bytes; anything much larger is not ours.
constexpr std::uint64_t MAX_STATE_SIZE = 4096;

struct Stored {
    std::uint64_t next = 0;
    std::optional<std::uint64_t> pending;
};

[[noreturn]] void damaged(const fs::path& path, std::string_view why) {
    throw FileError(fmt::format("{}: 序列号状态文件已损坏 ({})。为避免序列号重复, 未继续。\n"
                                "请检查该文件; 如确需重新编号, 删除它并用起始值指定下一个序列号。",
                                path_text(path), why));
}

std::optional<Stored> load(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
        return std::nullopt;
    const std::vector<std::uint8_t> bytes = read_file(path, MAX_STATE_SIZE);
    const nlohmann::json state = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (state.is_discarded() || !state.is_object())
        damaged(path, "不是 JSON 对象");
    const auto next = state.find("next");
    if (next == state.end() || !next->is_number_unsigned())
        damaged(path, "缺少 next 或不是非负整数");
    Stored stored{next->get<std::uint64_t>(), std::nullopt};
    const auto pending = state.find("pending");
    if (pending != state.end() && !pending->is_null()) {
        if (!pending->is_number_unsigned() || pending->get<std::uint64_t>() >= stored.next)
            damaged(path, "pending 不是小于 next 的非负整数");
        stored.pending = pending->get<std::uint64_t>();
    }
    return stored;
}

} // namespace

SerialCounter::SerialCounter(const fs::path& folder, SerialStart start, RecordFormat format)
    : path_((folder.empty() ? fs::path(".") : folder) / u8path(STATE_FILE)), step_(start.step),
      format_(format), next_(start.start) {
    if (const auto stored = load(path_)) {
        next_ = std::max(next_, stored->next);
        pending_ = burned_ = stored->pending;
    }
}

std::uint64_t SerialCounter::take() {
    check_fits(next_, format_);
    if (next_ > UINT64_MAX - step_)
        throw ArgumentError(fmt::format("序列号已用尽: {} 之后没有下一个序列号", next_));
    const std::uint64_t n = next_;
    next_ += step_;
    try {
        store(n);
    } catch (...) {
        next_ = n;
        throw;
    }
    return n;
}

void SerialCounter::settle(std::uint64_t n) {
    if (pending_ != n)
        return;
    store(std::nullopt);
}

void SerialCounter::store(std::optional<std::uint64_t> pending) {
    const std::string text = fmt::format("{{\"next\": {}, \"pending\": {}}}\n", next_,
                                         pending ? std::to_string(*pending) : std::string("null"));
    write_file_durable(path_, text);
    pending_ = pending;
}

} // namespace corvane::production
