#pragma once

#include "app_gui/app.hpp"
#include "app_gui/host.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// What the thread sanitizer leaves unchecked in Qt (see gui_fixture.cpp); the window program
// started by a test is given the same through TSAN_OPTIONS. glibc's time zone state is guarded
// by a lock of its own that the sanitizer does not see: the window's clock (Qt calls tzset) and
// a worker's local time (localtime_r) are reported as racing on it.
inline constexpr const char* QT_RACE_SUPPRESSIONS = "called_from_lib:libQt6Core.so.6\n"
                                                    "called_from_lib:libQt6Gui.so.6\n"
                                                    "race:tzset_internal\n";
// The environment entry that gives a started program those suppressions, written to a file in
// dir; any TSAN_OPTIONS of our own are kept.
std::string tsan_options_for_child(const std::filesystem::path& dir);

// The QApplication shared by all window tests, on the offscreen platform.
void ensure_qt_app();

// A file dragged from the file manager and dropped on target; true when target took it.
bool drop_file(QWidget* target, const QString& path);

// Message boxes and file dialogs answered from a script; every request is recorded.
class ScriptedHost : public app_gui::Host {
public:
    struct Request {
        std::string kind; // "error", "yes_no", "open", "save", "folder"
        QString title;
        QString message; // error text or question
        QList<app_gui::FileFilter> filters;
        QString default_extension;
        QString initial_name;
        QString start_dir;        // where an open or folder chooser opens
        bool default_yes = false; // a question's answer for Enter
    };

    std::filesystem::path program;
    std::string search_path; // empty: nothing is found on the search path
    std::vector<Request> requests;
    std::vector<QString> question_updates; // the new texts of the question while it was open
    bool asking = false;
    std::deque<std::optional<QString>> file_answers; // nullopt: the user cancels
    std::deque<bool> yes_no_answers;
    std::function<void()> before_file_dialog; // lets a test make a chooser fail
    std::function<void()> during_question;    // runs while a yes/no box would be open

    config::Location settings_location() override { return {program, "TESTHOST"}; }
    openocd_runner::ToolchainEnv toolchain_env() override;
    std::filesystem::path program_dir() override { return program; }
    // The probes the window finds attached: the test's listing, set at any time.
    probes::Listing list_probes() override;
    void set_probes(probes::Listing listing);
    int probe_listings() const; // how often the window listed them
    void show_error(QWidget*, const QString& title, const QString& message) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& question,
                    bool default_yes = false) override;
    void update_question(const QString& question) override;
    std::optional<QString> open_file(QWidget*, const QString& title,
                                     const QList<app_gui::FileFilter>& filters,
                                     const QString& start_dir) override;
    std::optional<QString> save_file(QWidget*, const QString& title,
                                     const QString& default_extension, const QString& initial_name,
                                     const QList<app_gui::FileFilter>& filters) override;
    std::optional<QString> choose_folder(QWidget*, const QString& title,
                                         const QString& start_dir) override;

    std::vector<Request> errors() const;

private:
    std::optional<QString> next_file_answer(const char* kind);
    mutable std::mutex probes_mutex_; // the window lists on a worker thread
    probes::Listing probes_;
    int probe_listings_ = 0;
};

// A fresh program directory with the window built in it. Nothing outside the directory is
// read or written, and no real dialog opens.
class GuiTest : public testing::Test {
protected:
    TempDir home;
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    std::unique_ptr<app_gui::App> app;

    GuiTest();
    ~GuiTest() override;

    // The stand-in OpenOCD as the bundled toolchain, with its scripts directory.
    std::filesystem::path install_bundled_openocd();
    // The stand-in's script for its next runs (see tests/support/standin_openocd.cpp).
    void script_openocd(const std::string& script) const;
    // Each run of the stand-in as its argument list.
    std::vector<std::vector<std::string>> openocd_runs() const;
    std::filesystem::path bundled_exe() const;
    std::filesystem::path bundled_scripts() const;

    void write_settings(const config::Settings& values) const;
    app_gui::App& start(std::chrono::milliseconds auto_close = {});

    // The run log without its time stamps; checks every line has one.
    QStringList log() const;
    QString last_log() const;
    template <class T = QWidget> T* widget(const char* name, QWidget* in = nullptr) const;
    void pick(const char* combo_name, const QString& text, QWidget* in = nullptr) const;
    void click(const char* button_name, QWidget* in = nullptr) const;
    // A click as the window system delivers it, to the shown window at the button's place:
    // unlike click(), it is subject to modality.
    void click_on_screen(const char* button_name, QWidget* in = nullptr) const;
    void type(const char* edit_name, const QString& text, QWidget* in = nullptr) const;
    // Replaces what an entry (or editable combo box) holds, as a user's edit does.
    void set_field(const char* name, const QString& text, QWidget* in = nullptr) const;
    // What a field's widget shows: an entry's or combo box's text ("1"/"0" for a check box).
    QString field_text(const char* name, QWidget* in = nullptr) const;
    // Opens a tool of the top bar ("btn_pad", "btn_merge", "btn_about") and returns its window.
    QDialog* open(const char* button_name) const;
    // No operation running: the stop button is off.
    bool idle() const;
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
};

// Runs the event loop until the condition holds; false when the time runs out.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
void process_events_for(std::chrono::milliseconds time);

template <class T> T* GuiTest::widget(const char* name, QWidget* in) const {
    QWidget* root = in ? in : app.get();
    T* w = root->findChild<T*>(QString::fromUtf8(name));
    if (!w)
        throw std::runtime_error(std::string("no widget named ") + name);
    return w;
}

} // namespace corvane::test
