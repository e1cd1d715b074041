#pragma once

#include "config/config.hpp"
#include "openocd_runner/toolchain.hpp"
#include "probes/probes.hpp"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace corvane::app_gui {

struct FileFilter {
    QString name;     // "BIN 文件"
    QString patterns; // "*.bin", blank-separated
};

// Everything the window takes from the world outside it: where its files live, the native
// dialogs and message boxes. The program gives the real one; tests give temp directories and
// scripted answers.
class Host {
public:
    virtual ~Host() = default;

    virtual config::Location settings_location() = 0;
    virtual openocd_runner::ToolchainEnv toolchain_env() = 0;
    virtual std::filesystem::path program_dir() = 0; // where the window icon is looked up
    // The debug probes attached; called on a worker thread.
    virtual probes::Listing list_probes() = 0;

    virtual void show_error(QWidget* parent, const QString& title, const QString& message) = 0;
    // The default answer (Enter) is no unless default_yes: yes for a question whose yes is
    // what the user just asked for, no where yes loses something.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& question,
                            bool default_yes = false) = 0;
    // A question that events have overtaken while it is open gets its new text; with none open,
    // nothing happens.
    virtual void update_question(const QString& question) = 0;

    // No value when the user cancels. The choosers open in start_dir (empty: wherever the
    // system likes); initial_name may be a bare name or a path.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                             const QList<FileFilter>& filters,
                                             const QString& start_dir) = 0;
    virtual std::optional<QString> save_file(QWidget* parent, const QString& title,
                                             const QString& default_extension,
                                             const QString& initial_name,
                                             const QList<FileFilter>& filters) = 0;
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                                 const QString& start_dir) = 0;

    // Where a chooser for a field opens: the folder of what the field names when that exists,
    // else the folder of the last choice in any chooser of this run.
    QString start_dir_for(const QString& current) const;
    // Notes a choice (a file, or a folder when is_folder) for the next chooser.
    void remember_choice(const QString& chosen, bool is_folder = false);

private:
    QString last_dir_;
};

// The real thing: the program directory, the process's search path, Qt's native dialogs.
class DesktopHost : public Host {
public:
    config::Location settings_location() override;
    openocd_runner::ToolchainEnv toolchain_env() override;
    std::filesystem::path program_dir() override;
    probes::Listing list_probes() override;
    void show_error(QWidget* parent, const QString& title, const QString& message) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& question,
                    bool default_yes = false) override;
    void update_question(const QString& question) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title,
                                     const QList<FileFilter>& filters,
                                     const QString& start_dir) override;
    std::optional<QString> save_file(QWidget* parent, const QString& title,
                                     const QString& default_extension, const QString& initial_name,
                                     const QList<FileFilter>& filters) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                         const QString& start_dir) override;

private:
    QPointer<QMessageBox> question_; // the yes/no box while it is open
};

// What run_gui hands the window. Replaceable so that the crash guard can be exercised with a
// window that fails while it is built.
using HostFactory = std::function<std::shared_ptr<Host>()>;
HostFactory& host_factory();

} // namespace corvane::app_gui
