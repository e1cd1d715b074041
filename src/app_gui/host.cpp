#include "app_gui/host.hpp"

#include "common/platform.hpp"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace corvane::app_gui {

namespace {

// Qt's filter syntax: "BIN 文件 (*.bin);;所有文件 (*)". Outside Windows "*.*" would hide files
// without an extension, such as an openocd executable, so it becomes "*" there.
QString qt_filter(const QList<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& f : filters) {
        QString patterns = f.patterns;
#ifndef _WIN32
        if (patterns == "*.*")
            patterns = "*";
#endif
        parts << QString("%1 (%2)").arg(f.name, patterns);
    }
    return parts.join(";;");
}

} // namespace

config::Location DesktopHost::settings_location() {
    return config::Location{};
}

openocd_runner::ToolchainEnv DesktopHost::toolchain_env() {
    return openocd_runner::ToolchainEnv{};
}

std::filesystem::path DesktopHost::program_dir() {
    return corvane::program_dir();
}

probes::Listing DesktopHost::list_probes() {
    return probes::list_probes();
}

// Buttons named in the window's language: Qt's own captions are English unless its translations
// happen to be installed.
void DesktopHost::show_error(QWidget* parent, const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::NoButton, parent);
    box.setDefaultButton(box.addButton("确定", QMessageBox::AcceptRole));
    box.exec();
}

bool DesktopHost::ask_yes_no(QWidget* parent, const QString& title, const QString& question,
                             bool default_yes) {
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton("是", QMessageBox::YesRole);
    QPushButton* no = box.addButton("否", QMessageBox::NoRole);
    box.setDefaultButton(default_yes ? yes : no);
    box.setEscapeButton(no);
    question_ = &box;
    box.exec();
    return box.clickedButton() == yes;
}

void DesktopHost::update_question(const QString& question) {
    if (question_)
        question_->setText(question);
}

QString Host::start_dir_for(const QString& current) const {
    const QString trimmed = current.trimmed();
    if (!trimmed.isEmpty()) {
        const QFileInfo info(trimmed);
        const QDir dir = info.isDir() ? QDir(trimmed) : info.dir();
        if (info.isAbsolute() && dir.exists())
            return QDir::toNativeSeparators(dir.absolutePath());
    }
    return last_dir_;
}

void Host::remember_choice(const QString& chosen, bool is_folder) {
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    last_dir_ = QDir::toNativeSeparators(is_folder ? info.absoluteFilePath() : info.absolutePath());
}

std::optional<QString> DesktopHost::open_file(QWidget* parent, const QString& title,
                                              const QList<FileFilter>& filters,
                                              const QString& start_dir) {
    const QString path = QFileDialog::getOpenFileName(parent, title, start_dir, qt_filter(filters));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> DesktopHost::save_file(QWidget* parent, const QString& title,
                                              const QString& default_extension,
                                              const QString& initial_name,
                                              const QList<FileFilter>& filters) {
    QFileDialog dialog(parent, title, QString(), qt_filter(filters));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QString suffix = default_extension;
    if (suffix.startsWith('.'))
        suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    if (!initial_name.isEmpty())
        dialog.selectFile(initial_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> DesktopHost::choose_folder(QWidget* parent, const QString& title,
                                                  const QString& start_dir) {
    const QString path = QFileDialog::getExistingDirectory(parent, title, start_dir);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

HostFactory& host_factory() {
    static HostFactory factory = [] { return std::make_shared<DesktopHost>(); };
    return factory;
}

} // namespace corvane::app_gui
