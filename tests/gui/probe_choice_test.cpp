// The probe card's drop-down of attached probes, over the listing the test host gives.
#include "app_gui/probe_watcher.hpp"
#include "gui_fixture.hpp"

#include <gmock/gmock.h>

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

namespace corvane::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

probes::Probe probe(const char* kind, probes::Family family, const char* profile,
                    const char* serial, const char* location) {
    probes::Probe p;
    p.kind = kind;
    p.family = family;
    p.profile = profile;
    p.protocol = family == probes::Family::cmsis_dap ? "v2" : "";
    p.serial = serial;
    p.product = "Probe";
    p.location = location;
    return p;
}

probes::Listing desk() {
    probes::Probe a = probe("CMSIS-DAP", probes::Family::cmsis_dap, "DAPLink / CMSIS-DAP",
                            "0001A0000000", "1-1.2");
    probes::Probe b = a;
    b.location = "1-1.3";
    a.shared_serial = b.shared_serial = true;
    a.notes = {"序列号 0001A0000000 与另外 1 个烧录器相同"};
    return {
        {a, b,
         probe("ST-Link V2", probes::Family::stlink, "ST-Link", "55FF6B064965515316430187", "3-1")},
        {}};
}

class ProbeChoiceTest : public GuiTest {
protected:
    app_gui::ProbeWatcher& watcher() const { return *app->findChild<app_gui::ProbeWatcher*>(); }
    bool listed(std::size_t count) const {
        return wait_until([&] { return watcher().listing().probes.size() == count; });
    }
    // The drop-down's entries as it shows them when opened.
    QList<QAction*> entries() const {
        auto* menu = widget<QMenu>("menu_probes");
        menu->popup(QPoint(0, 0));
        menu->hide();
        return menu->actions();
    }
    QStringList texts() const {
        QStringList out;
        for (const QAction* a : entries())
            out << a->text();
        return out;
    }
};

TEST_F(ProbeChoiceTest, ChoosingAListedProbeSetsInterfaceAndSerial) {
    install_bundled_openocd();
    host->set_probes(desk());
    start();
    // The start-up version query runs OpenOCD too: done first, it is not the last run below.
    ASSERT_TRUE(wait_until([&] { return log().size() == 3; }));
    widget<QToolButton>("btn_probe_refresh")->click();
    ASSERT_TRUE(listed(3));
    // Two with one serial show where each sits.
    EXPECT_THAT(texts(), ElementsAre("CMSIS-DAP  0001A0000000  (USB 1-1.2)",
                                     "CMSIS-DAP  0001A0000000  (USB 1-1.3)",
                                     "ST-Link V2  55FF6B064965515316430187"));

    entries().at(2)->trigger();
    EXPECT_EQ(field_text("probe"), "ST-Link");
    EXPECT_EQ(field_text("interface"), "interface/stlink.cfg");
    EXPECT_EQ(field_text("serial"), "55FF6B064965515316430187");
    EXPECT_THAT(log().join('\n').toStdString(),
                HasSubstr("烧录器: ST-Link V2 55FF6B064965515316430187"));

    entries().at(0)->trigger();
    EXPECT_EQ(field_text("probe"), "DAPLink / CMSIS-DAP");
    EXPECT_EQ(field_text("interface"), "interface/cmsis-dap.cfg");
    // Its note, in the log.
    EXPECT_THAT(log().join('\n').toStdString(), HasSubstr("与另外 1 个烧录器相同"));

    // What was chosen is what OpenOCD gets.
    ASSERT_TRUE(wait_idle());
    click("btn_detect");
    ASSERT_TRUE(wait_idle());
    const std::vector<std::string> args = openocd_runs().back();
    EXPECT_THAT(args, Contains("interface/cmsis-dap.cfg"));
    EXPECT_THAT(args, Contains("adapter serial \"0001A0000000\""));
}

TEST_F(ProbeChoiceTest, NoProbeIsSaidInTheDropDown) {
    start();
    ASSERT_TRUE(wait_until([&] { return host->probe_listings() > 0; }));
    ASSERT_TRUE(listed(0));
    const QList<QAction*> shown = entries();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0]->text(), "未找到烧录器");
    EXPECT_FALSE(shown[0]->isEnabled());
}

TEST_F(ProbeChoiceTest, ListsAgainByItselfOnlyWhileIdle) {
    install_bundled_openocd();
    start();
    auto* every = watcher().findChild<QTimer*>("probe_refresh_timer");
    ASSERT_TRUE(every->isActive());
    EXPECT_EQ(every->intervalAsDuration(), std::chrono::seconds(2));
    ASSERT_TRUE(wait_idle());

    // An operation holds its probe: no listing meanwhile.
    script_openocd("sleep 1000\nexit 0\n");
    click("btn_reset");
    ASSERT_FALSE(idle());
    every->setInterval(1);
    process_events_for(std::chrono::milliseconds(50)); // a listing begun before the run ends
    const int during = host->probe_listings();
    host->set_probes(desk());
    process_events_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(idle());
    EXPECT_EQ(host->probe_listings(), during);

    // Idle again: the attached probes show without a click.
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(listed(3));
}

} // namespace
} // namespace corvane::test
