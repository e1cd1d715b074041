// How the window reports a finished run: the result line, then for a failure its cause and
// hint in the log, and the cause in the status bar in the error colour.
#include "gui_fixture.hpp"

#include "recorded_openocd.hpp"

#include <QLabel>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class WindowOutcome : public GuiTest, public testing::WithParamInterface<RecordedRun> {
protected:
    WindowOutcome() { install_bundled_openocd(); }

    // Resets the chip with the stand-in replaying script; the log lines the run added.
    QStringList run_reset(const std::string& script) {
        script_openocd(script);
        const qsizetype before = log().size();
        click("btn_reset");
        EXPECT_TRUE(wait_idle());
        return log().mid(before);
    }
    QLabel* status_label() const { return widget<QLabel>("lbl_status"); }
};

TEST_P(WindowOutcome, FailureLogsItsCauseAndShowsItInTheStatusBar) {
    const RecordedRun& run = GetParam();
    SCOPED_TRACE(run.what);
    start();
    ASSERT_TRUE(wait_until([&] { return log().size() == 3; })); // the version query
    const QStringList added = run_reset(standin_replay(run));
    const int status = run.status == 0 ? 1 : run.status;
    ASSERT_GE(added.size(), 5);
    EXPECT_EQ(added[added.size() - 4], run.lines.back().c_str());
    EXPECT_EQ(added[added.size() - 3], QString("[失败] 复位芯片 (退出码 %1)").arg(status));
    EXPECT_EQ(added[added.size() - 2], QString("原因: %1 (%2)").arg(run.label, run.cause));
    EXPECT_FALSE(added.last().isEmpty());
    EXPECT_EQ(status_label()->text(), QString("状态: 复位芯片 失败: %1").arg(run.label));
    EXPECT_TRUE(status_label()->property("failed").toBool());
}

INSTANTIATE_TEST_SUITE_P(Runs, WindowOutcome, testing::ValuesIn(recorded_failures()),
                         [](const testing::TestParamInfo<RecordedRun>& param) {
                             return "run" + std::to_string(param.index);
                         });

} // namespace
} // namespace corvane::test
