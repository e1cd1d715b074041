#include "gui_fixture.hpp"

#include "app_gui/run_log.hpp"
#include "common/text.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>

#include <fstream>
#include <thread>

// The sanitizer builds run with an uninstrumented Qt. Fontconfig, loaded by Qt's font
// database, keeps allocations it never frees for the life of the process.
//
// Qt converts and scales images on its own thread pool ("Thread (pooled)"): QRunnable::create
// and QThreadPoolPrivate::enqueueTask queue a task on the window's thread, a pool thread takes
// it and deletes it, and the image buffers pass between them. The hand-over is QSemaphore and
// QMutex, futexes on Linux that the thread sanitizer cannot see, so the memory calls those
// uninstrumented libraries make themselves (new, delete, memcpy, memmove) look like races.
// Those calls, made from Qt Core and Qt GUI, are not checked; Debian's Qt has no symbols to
// name the pool's internals more closely. Every access our own code makes stays checked,
// whatever Qt frames lie beneath it (the event loop under every window handler).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __tsan_default_suppressions() {
    return corvane::test::QT_RACE_SUPPRESSIONS;
}

namespace corvane::test {

namespace fs = std::filesystem;

std::string tsan_options_for_child(const fs::path& dir) {
    const fs::path file = dir / "tsan-suppressions.txt";
    write_text(file, QT_RACE_SUPPRESSIONS);
    const QByteArray own = qgetenv("TSAN_OPTIONS");
    return "TSAN_OPTIONS=" + own.toStdString() + (own.isEmpty() ? "" : " ") +
           "suppressions=" + path_text(file);
}

void ensure_qt_app() {
    if (QApplication::instance())
        return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    // Lives as long as the process: widgets of any test may still be queued for deletion.
    static auto* qt_app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    (void)qt_app;
}

bool drop_file(QWidget* target, const QString& path) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
}

openocd_runner::ToolchainEnv ScriptedHost::toolchain_env() {
    openocd_runner::ToolchainEnv env;
    env.base_dir = program;
    env.search_path = search_path;
    env.path_ext = "";
    return env;
}

probes::Listing ScriptedHost::list_probes() {
    const std::lock_guard lock(probes_mutex_);
    ++probe_listings_;
    return probes_;
}

void ScriptedHost::set_probes(probes::Listing listing) {
    const std::lock_guard lock(probes_mutex_);
    probes_ = std::move(listing);
}

int ScriptedHost::probe_listings() const {
    const std::lock_guard lock(probes_mutex_);
    return probe_listings_;
}

void ScriptedHost::show_error(QWidget*, const QString& title, const QString& message) {
    requests.push_back({"error", title, message, {}, {}, {}, {}, false});
}

bool ScriptedHost::ask_yes_no(QWidget*, const QString& title, const QString& question,
                              bool default_yes) {
    requests.push_back({"yes_no", title, question, {}, {}, {}, {}, default_yes});
    asking = true;
    if (during_question)
        during_question();
    asking = false;
    if (yes_no_answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << question.toStdString();
        return false;
    }
    const bool answer = yes_no_answers.front();
    yes_no_answers.pop_front();
    return answer;
}

void ScriptedHost::update_question(const QString& question) {
    if (asking)
        question_updates.push_back(question);
}

std::optional<QString> ScriptedHost::next_file_answer(const char* kind) {
    if (before_file_dialog)
        before_file_dialog();
    if (file_answers.empty()) {
        ADD_FAILURE() << "unexpected " << kind << " dialog";
        return std::nullopt;
    }
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::optional<QString> ScriptedHost::open_file(QWidget*, const QString& title,
                                               const QList<app_gui::FileFilter>& filters,
                                               const QString& start_dir) {
    requests.push_back({"open", title, {}, filters, {}, {}, start_dir, false});
    return next_file_answer("open");
}

std::optional<QString> ScriptedHost::save_file(QWidget*, const QString& title,
                                               const QString& default_extension,
                                               const QString& initial_name,
                                               const QList<app_gui::FileFilter>& filters) {
    requests.push_back({"save", title, {}, filters, default_extension, initial_name, {}, false});
    return next_file_answer("save");
}

std::optional<QString> ScriptedHost::choose_folder(QWidget*, const QString& title,
                                                   const QString& start_dir) {
    requests.push_back({"folder", title, {}, {}, {}, {}, start_dir, false});
    return next_file_answer("folder");
}

std::vector<ScriptedHost::Request> ScriptedHost::errors() const {
    std::vector<Request> out;
    for (const Request& r : requests)
        if (r.kind == "error")
            out.push_back(r);
    return out;
}

GuiTest::GuiTest() {
    ensure_qt_app();
    host->program = home.path();
}

GuiTest::~GuiTest() {
    // A job a test leaves behind ends with the window.
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

fs::path GuiTest::bundled_exe() const {
    return home / "toolchain/openocd/bin/openocd.exe";
}

fs::path GuiTest::bundled_scripts() const {
    return home / "toolchain/openocd/openocd/scripts";
}

fs::path GuiTest::install_bundled_openocd() {
    fs::create_directories(bundled_exe().parent_path());
    fs::create_directories(bundled_scripts());
    fs::copy_file(CORVANE_STANDIN, bundled_exe(), fs::copy_options::overwrite_existing);
    return bundled_exe();
}

void GuiTest::script_openocd(const std::string& script) const {
    write_text(bundled_exe().parent_path() / "standin.txt", script);
}

std::vector<std::vector<std::string>> GuiTest::openocd_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(bundled_exe().parent_path() / "standin-args.txt");
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
        if (line == "--end--") {
            runs.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return runs;
}

void GuiTest::write_settings(const config::Settings& values) const {
    config::Settings s = config::DEFAULTS();
    for (const auto& [key, value] : values.items())
        s[key] = value;
    config::save_settings(s, host->settings_location());
}

app_gui::App& GuiTest::start(std::chrono::milliseconds auto_close) {
    app = std::make_unique<app_gui::App>(host, auto_close);
    return *app;
}

QStringList GuiTest::log() const {
    static const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d  ");
    QStringList out;
    for (const QString& line : widget<app_gui::RunLog>("txt_log")->lines()) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        out << QString(line).remove(stamp);
    }
    return out;
}

QString GuiTest::last_log() const {
    const QStringList lines = log();
    return lines.isEmpty() ? QString() : lines.constLast();
}

void GuiTest::pick(const char* combo_name, const QString& text, QWidget* in) const {
    auto* combo = widget<QComboBox>(combo_name, in);
    const int i = combo->findText(text);
    ASSERT_GE(i, 0) << text.toStdString();
    // As a pick from the list does: the selection changes, then activated.
    combo->setCurrentIndex(i);
    Q_EMIT combo->activated(i);
}

void GuiTest::click(const char* button_name, QWidget* in) const {
    QTest::mouseClick(widget<QPushButton>(button_name, in), Qt::LeftButton);
}

void GuiTest::click_on_screen(const char* button_name, QWidget* in) const {
    auto* b = widget<QPushButton>(button_name, in);
    QWidget* top = b->window();
    ASSERT_NE(top->windowHandle(), nullptr) << "the window is not shown";
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, b->mapTo(top, b->rect().center()));
}

void GuiTest::type(const char* edit_name, const QString& text, QWidget* in) const {
    QTest::keyClicks(widget<QLineEdit>(edit_name, in), text);
}

void GuiTest::set_field(const char* name, const QString& text, QWidget* in) const {
    auto* target = widget<QWidget>(name, in);
    QLineEdit* edit = qobject_cast<QLineEdit*>(target);
    if (auto* combo = qobject_cast<QComboBox*>(target))
        edit = combo->lineEdit();
    ASSERT_NE(edit, nullptr) << name << " takes no typing";
    ASSERT_TRUE(edit->isEnabled()) << name << " is disabled";
    edit->setText(text);
    Q_EMIT edit->textEdited(text);
}

QString GuiTest::field_text(const char* name, QWidget* in) const {
    auto* target = widget<QWidget>(name, in);
    if (auto* edit = qobject_cast<QLineEdit*>(target))
        return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(target))
        return combo->currentIndex() < 0 && !combo->isEditable() ? combo->placeholderText()
                                                                 : combo->currentText();
    if (auto* box = qobject_cast<QCheckBox*>(target))
        return box->isChecked() ? "1" : "0";
    ADD_FAILURE() << name << " shows no field";
    return {};
}

QDialog* GuiTest::open(const char* button_name) const {
    const QList<QDialog*> before = app->findChildren<QDialog*>();
    click(button_name);
    for (QDialog* d : app->findChildren<QDialog*>())
        if (!before.contains(d))
            return d;
    throw std::runtime_error(std::string(button_name) + " opened no window");
}

bool GuiTest::idle() const {
    return !widget<QPushButton>("btn_stop")->isEnabled();
}

bool GuiTest::wait_idle(std::chrono::milliseconds timeout) const {
    return wait_until([this] { return idle(); }, timeout);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void process_events_for(std::chrono::milliseconds time) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace corvane::test
