#include "production/ledger.hpp"

#include "common/cause.hpp"
#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/statfs.h>
#include <unistd.h>
#endif

namespace corvane::production {
namespace {

namespace fs = std::filesystem;

// How long a station waits for another one's transaction before it gives up.
constexpr int BUSY_TIMEOUT_MS = 30'000;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS boards (
    id INTEGER PRIMARY KEY,
    serial_number INTEGER UNIQUE,
    state TEXT NOT NULL CHECK (state IN ('pending', 'PASS', 'FAIL')),
    local_time TEXT NOT NULL,
    station TEXT NOT NULL,
    probe_serial TEXT NOT NULL,
    unique_id TEXT NOT NULL,
    device_id INTEGER NOT NULL,
    flash_size INTEGER NOT NULL,
    image_file TEXT NOT NULL,
    image_crc32 INTEGER NOT NULL,
    cause_id TEXT NOT NULL,
    erase_ms INTEGER, program_ms INTEGER, verify_ms INTEGER, total_ms INTEGER,
    corvane_version TEXT NOT NULL,
    log TEXT NOT NULL,
    logged INTEGER NOT NULL DEFAULT 0,
    owner_host TEXT NOT NULL DEFAULT '',
    owner_pid INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS boards_passed ON boards (unique_id) WHERE state = 'PASS';
CREATE INDEX IF NOT EXISTS boards_unlogged ON boards (log) WHERE logged = 0;
CREATE TABLE IF NOT EXISTS numbering (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    next TEXT
);
)sql";

// Numbers are 64-bit unsigned; SQLite's integers are signed, so a number is kept as the same
// bits (one beyond 2^63 - 1 reads negative in a database browser, and stays unique).
std::int64_t as_stored(std::uint64_t n) {
    return std::bit_cast<std::int64_t>(n);
}
std::uint64_t as_number(std::int64_t v) {
    return std::bit_cast<std::uint64_t>(v);
}

std::int64_t this_process() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return static_cast<std::int64_t>(getpid());
#endif
}

// A process that cannot be looked at counts as alive: its rows then wait for a later start
// rather than being called stopped while it may still program the board.
bool process_alive(std::int64_t pid) {
    if (pid <= 0)
        return false;
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool alive = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
#else
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// One prepared statement, finalized with its scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::string_view text) {
        sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::optional<std::int64_t>& v) {
        if (v)
            sqlite3_bind_int64(stmt_, i, *v);
        else
            sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    bool null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::optional<std::int64_t> maybe(int col) const {
        return null(col) ? std::nullopt : std::optional(integer(col));
    }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* COLUMNS =
    "id, serial_number, state, local_time, station, probe_serial, unique_id, device_id, "
    "flash_size, image_file, image_crc32, cause_id, erase_ms, program_ms, verify_ms, total_ms, "
    "log";

LedgerBoard board_of(const Statement& s) {
    LedgerBoard b;
    b.id = s.integer(0);
    BoardRecord& r = b.record;
    if (!s.null(1))
        r.serial_number = as_number(s.integer(1));
    r.passed = s.text(2) == "PASS";
    b.local_time = s.text(3);
    b.station = s.text(4);
    r.probe_serial = s.text(5);
    const std::string uid = s.text(6);
    for (std::size_t w = 0; w < 3 && uid.size() == 24; ++w)
        r.unique_id[w] = static_cast<std::uint32_t>(std::stoul(uid.substr(w * 8, 8), nullptr, 16));
    r.device_id = static_cast<std::uint32_t>(s.integer(7));
    r.flash_size = s.integer(8);
    r.image_file = s.text(9);
    r.image_crc32 = static_cast<std::uint32_t>(s.integer(10));
    r.cause_id = s.text(11);
    r.erase_ms = s.maybe(12);
    r.program_ms = s.maybe(13);
    r.verify_ms = s.maybe(14);
    r.total_ms = s.maybe(15);
    b.log = s.text(16);
    return b;
}

std::optional<std::int64_t> stored_number(const std::optional<std::uint64_t>& n) {
    return n ? std::optional(as_stored(*n)) : std::nullopt;
}

struct OldState {
    std::optional<std::uint64_t> next, pending;
};

// The state file of a station before its ledger; what cannot be read of it is left out (the
// numbers of the log still keep the numbering from repeating them).
OldState read_old_state(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return {};
    const std::vector<std::uint8_t> bytes = read_file(path, 4096);
    const nlohmann::json state = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    OldState old;
    if (!state.is_object())
        return old;
    if (const auto n = state.find("next"); n != state.end() && n->is_number_unsigned())
        old.next = n->get<std::uint64_t>();
    if (const auto p = state.find("pending"); p != state.end() && p->is_number_unsigned())
        old.pending = p->get<std::uint64_t>();
    return old;
}

} // namespace

bool on_network_drive(const fs::path& folder) {
#ifdef _WIN32
    const std::wstring path = fs::absolute(folder).wstring();
    if (path.starts_with(L"\\\\") && !path.starts_with(L"\\\\?\\"))
        return true;
    const std::wstring root = fs::absolute(folder).root_path().wstring();
    return GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
#else
    struct statfs info {};
    if (statfs(folder.empty() ? "." : folder.c_str(), &info) != 0)
        return false;
    // The magic numbers of linux/magic.h for NFS, SMB, CIFS, SMB2, Coda, AFS, 9P, Ceph,
    // FUSE (sshfs and friends are network file systems more often than not).
    constexpr unsigned long NETWORK[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x73757245,
                                         0x5346414F, 0x01021997, 0x00C36400, 0x65735546};
    const auto type = static_cast<unsigned long>(info.f_type);
    return std::find(std::begin(NETWORK), std::end(NETWORK), type) != std::end(NETWORK);
#endif
}

Ledger::Ledger(const fs::path& path) : path_(path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (on_network_drive(folder))
        throw FileError(fmt::format("{}: 生产台账不能放在网络文件夹中 (多台电脑同时写入时, "
                                    "网络文件夹上的数据库锁不可靠, 序列号可能重复)。\n"
                                    "请把台账放在本机磁盘上 (--ledger)。",
                                    path_text(path)));
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw FileError(fmt::format("{}: 不是普通文件, 不能用作生产台账", path_text(path)));
    created_ = !fs::exists(status);
    const std::string name = path_text(path);
    try {
        if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            fail("打开");
        sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
        if (sqlite3_db_readonly(db_, "main") == 1)
            throw FileError(fmt::format("{}: 生产台账是只读的 (或其文件夹不可写), 无法记录序列号。",
                                        path_text(path)));
        exec_in_turn("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exclusively([&] { exec(SCHEMA); });
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

Ledger::~Ledger() {
    sqlite3_close_v2(db_);
}

void Ledger::fail(std::string_view doing) const {
    const char* why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw FileError(
        fmt::format("{}: 生产台账{}失败 ({})。", path_text(path_), doing, why ? why : "?"));
}

void Ledger::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("读写");
}

// Turning a database to WAL takes its lock without SQLite's busy handler: a station opening the
// ledger while another creates it was told "database is locked" at once. It waits its turn, as
// every other statement does.
void Ledger::exec_in_turn(const char* sql) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (rc != SQLITE_OK)
        fail("读写");
}

void Ledger::begin_immediate() {
    if (depth_++ == 0)
        exec("BEGIN IMMEDIATE");
}

void Ledger::commit() {
    if (--depth_ == 0)
        exec("COMMIT");
}

void Ledger::rollback() {
    if (depth_ == 0)
        return;
    depth_ = 0;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Ledger::insert(const LedgerBoard& board, std::string_view state) {
    Statement s(db_, "INSERT INTO boards (serial_number, state, local_time, station, "
                     "probe_serial, unique_id, device_id, flash_size, image_file, image_crc32, "
                     "cause_id, erase_ms, program_ms, verify_ms, total_ms, corvane_version, log, "
                     "logged, owner_host, owner_pid) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!s.ok())
        fail("写入");
    const BoardRecord& r = board.record;
    s.bind(1, stored_number(r.serial_number))
        .bind(2, state)
        .bind(3, board.local_time)
        .bind(4, board.station)
        .bind(5, r.probe_serial)
        .bind(6, unique_id_text(r.unique_id))
        .bind(7, std::int64_t{r.device_id})
        .bind(8, r.flash_size)
        .bind(9, r.image_file)
        .bind(10, std::int64_t{r.image_crc32})
        .bind(11, r.cause_id)
        .bind(12, r.erase_ms)
        .bind(13, r.program_ms)
        .bind(14, r.verify_ms)
        .bind(15, r.total_ms)
        .bind(16, std::string_view(CORVANE_VERSION))
        .bind(17, board.log)
        .bind(18, std::int64_t{0})
        .bind(19, host_name())
        .bind(20, this_process());
    if (s.step() != SQLITE_DONE)
        fail("写入");
    return sqlite3_last_insert_rowid(db_);
}

std::optional<std::uint64_t> Ledger::stored_next() {
    Statement s(db_, "SELECT next FROM numbering WHERE id = 1");
    if (!s.ok())
        fail("读取");
    const int rc = s.step();
    if (rc == SQLITE_DONE)
        return 0; // nothing given yet: the start counts
    if (rc != SQLITE_ROW)
        fail("读取");
    if (s.null(0))
        return std::nullopt;
    return std::stoull(s.text(0));
}

void Ledger::store_next(std::optional<std::uint64_t> next) {
    Statement s(db_, "INSERT INTO numbering (id, next) VALUES (1, ?) "
                     "ON CONFLICT (id) DO UPDATE SET next = excluded.next");
    if (!s.ok())
        fail("写入");
    if (next)
        s.bind(1, std::to_string(*next));
    if (s.step() != SQLITE_DONE)
        fail("写入");
}

bool Ledger::number_used(std::uint64_t n) {
    Statement s(db_, "SELECT 1 FROM boards WHERE serial_number = ?");
    if (!s.ok())
        fail("读取");
    s.bind(1, as_stored(n));
    return s.step() == SQLITE_ROW;
}

std::optional<std::uint64_t> Ledger::next_number(const SerialStart& start,
                                                 const RecordFormat& format) {
    std::optional<std::uint64_t> n;
    exclusively([&] {
        n = stored_next();
        if (!n)
            return;
        n = std::max(*n, start.start);
        // Numbers already in the ledger (imported from a log) are stepped over.
        while (number_used(*n)) {
            if (*n > UINT64_MAX - start.step) {
                n.reset();
                return;
            }
            *n += start.step;
        }
        check_fits(*n, format);
    });
    return n;
}

std::int64_t Ledger::begin(LedgerBoard& board, const std::optional<SerialStart>& start,
                           const RecordFormat& format) {
    // The board gets its number only once the transaction holding it is committed.
    LedgerBoard row = board;
    exclusively([&] {
        if (start) {
            const std::optional<std::uint64_t> n = next_number(*start, format);
            if (!n)
                throw ArgumentError("序列号已用尽: 没有下一个序列号");
            row.record.serial_number = n;
            store_next(*n <= UINT64_MAX - start->step ? std::optional(*n + start->step)
                                                      : std::nullopt);
        }
        row.id = insert(row, "pending");
    });
    board = row;
    return board.id;
}

std::int64_t Ledger::add_settled(LedgerBoard& board) {
    exclusively([&] { board.id = insert(board, board.record.passed ? "PASS" : "FAIL"); });
    return board.id;
}

void Ledger::settle(const LedgerBoard& board) {
    Statement s(db_, "UPDATE boards SET state = ?, local_time = ?, cause_id = ?, erase_ms = ?, "
                     "program_ms = ?, verify_ms = ?, total_ms = ? WHERE id = ?");
    if (!s.ok())
        fail("写入");
    const BoardRecord& r = board.record;
    s.bind(1, std::string_view(r.passed ? "PASS" : "FAIL"))
        .bind(2, board.local_time)
        .bind(3, r.cause_id)
        .bind(4, r.erase_ms)
        .bind(5, r.program_ms)
        .bind(6, r.verify_ms)
        .bind(7, r.total_ms)
        .bind(8, board.id);
    exclusively([&] {
        if (s.step() != SQLITE_DONE)
            fail("写入");
    });
}

LedgerTally Ledger::tally() {
    Statement s(db_, "SELECT COALESCE(SUM(state = 'PASS'), 0), "
                     "COALESCE(SUM(state = 'FAIL' AND cause_id <> ?1), 0), "
                     "COALESCE(SUM(state = 'FAIL' AND cause_id = ?1), 0) FROM boards");
    if (!s.ok())
        fail("读取");
    s.bind(1, cause_info(Cause::stopped).id);
    if (s.step() != SQLITE_ROW)
        fail("读取");
    return {s.integer(0), s.integer(1), s.integer(2)};
}

bool Ledger::passed(std::string_view unique_id) {
    Statement s(db_, "SELECT 1 FROM boards WHERE state = 'PASS' AND unique_id = ?");
    if (!s.ok())
        fail("读取");
    s.bind(1, unique_id);
    const int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail("读取");
    return rc == SQLITE_ROW;
}

std::vector<LedgerBoard> Ledger::select(const std::string& where, std::string_view log) {
    Statement s(db_, fmt::format("SELECT {} FROM boards WHERE state <> 'pending'{} ORDER BY id",
                                 COLUMNS, where)
                         .c_str());
    if (!s.ok())
        fail("读取");
    if (!log.empty())
        s.bind(1, log);
    std::vector<LedgerBoard> out;
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW)
        out.push_back(board_of(s));
    if (rc != SQLITE_DONE)
        fail("读取");
    return out;
}

std::vector<LedgerBoard> Ledger::unlogged(std::string_view log) {
    return select(" AND logged = 0 AND log = ?1", log);
}

std::vector<LedgerBoard> Ledger::settled(std::string_view log) {
    return select(log.empty() ? "" : " AND log = ?1", log);
}

void Ledger::mark_logged(const std::vector<LedgerBoard>& boards) {
    exclusively([&] {
        for (const LedgerBoard& b : boards) {
            Statement s(db_, "UPDATE boards SET logged = 1 WHERE id = ?");
            if (!s.ok())
                fail("写入");
            s.bind(1, b.id);
            if (s.step() != SQLITE_DONE)
                fail("写入");
        }
    });
}

std::vector<std::uint64_t> Ledger::settle_abandoned() {
    std::vector<std::uint64_t> numbers;
    const std::string host = host_name();
    exclusively([&] {
        std::vector<std::int64_t> ids;
        {
            Statement s(db_, "SELECT id, serial_number, owner_host, owner_pid FROM boards "
                             "WHERE state = 'pending' ORDER BY id");
            if (!s.ok())
                fail("读取");
            while (s.step() == SQLITE_ROW) {
                const std::int64_t pid = s.integer(3);
                // Another computer's station cannot be looked at; this one's own are running.
                if (s.text(2) != host || pid == this_process() || process_alive(pid))
                    continue;
                ids.push_back(s.integer(0));
                if (!s.null(1))
                    numbers.push_back(as_number(s.integer(1)));
            }
        }
        for (const std::int64_t id : ids) {
            Statement s(db_, "UPDATE boards SET state = 'FAIL', cause_id = 'stopped' WHERE id = ?");
            if (!s.ok())
                fail("写入");
            s.bind(1, id);
            if (s.step() != SQLITE_DONE)
                fail("写入");
        }
    });
    return numbers;
}

LedgerOutlook look_into_ledger(const fs::path& path, const fs::path& old_state,
                               const std::optional<SerialStart>& start,
                               const RecordFormat& format) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (!start)
            return {};
        const std::optional<std::uint64_t> before = read_old_state(old_state).next;
        const std::uint64_t next = std::max(before.value_or(0), start->start);
        check_fits(next, format);
        return {next, {}};
    }
    Ledger ledger(path);
    return {start ? ledger.next_number(*start, format) : std::nullopt, ledger.tally()};
}

fs::path ledger_path_for(const fs::path& log, std::string_view ledger) {
    return ledger.empty() ? log.parent_path() / u8path(Ledger::FILE_NAME) : u8path(ledger);
}

void Ledger::import_once(const fs::path& state_file, const fs::path& log) {
    exclusively([&] {
        {
            Statement s(db_, "SELECT (SELECT COUNT(*) FROM boards) + "
                             "(SELECT COUNT(*) FROM numbering)");
            if (!s.ok() || s.step() != SQLITE_ROW)
                fail("读取");
            if (s.integer(0) > 0)
                return;
        }
        std::error_code ec;
        if (fs::is_regular_file(log, ec))
            for (const LoggedRow& row : read_log_rows(log)) {
                LedgerBoard b{0, row.record, row.local_time, row.station,
                              path_text(fs::absolute(log))};
                if (b.record.serial_number && number_used(*b.record.serial_number))
                    b.record.serial_number.reset(); // a number the old station gave twice
                insert(b, b.record.passed ? "PASS" : "FAIL");
            }
        exec("UPDATE boards SET logged = 1, owner_pid = 0");
        const OldState old = read_old_state(state_file);
        if (old.next)
            store_next(*old.next);
        // A number the old station took and never logged may be on a board; its pending row is
        // settled as stopped by this start, unless its row made it into the log after all.
        if (old.pending && !number_used(*old.pending)) {
            LedgerBoard b;
            b.record.serial_number = old.pending;
            b.local_time = local_timestamp(std::chrono::system_clock::now());
            b.station = host_name();
            b.log = path_text(fs::absolute(log));
            const std::int64_t id = insert(b, "pending");
            Statement s(db_, "UPDATE boards SET owner_pid = 0 WHERE id = ?");
            s.bind(1, id);
            if (!s.ok() || s.step() != SQLITE_DONE)
                fail("写入");
        }
    });
}

} // namespace corvane::production
