#include "openocd_runner/page_scripts.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "fw_image/fw_image.hpp"
#include "openocd_runner/classify.hpp"
#include "openocd_runner/page_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <utility>

namespace corvane::openocd_runner {

namespace fs = std::filesystem;
using fw_image::FLASH_BASE_DEFAULT;

namespace {

constexpr std::size_t WORDS_PER_PAGE = PAGE_SIZE / 4;

// Page files are named by their address as the scripts' Tcl spells it.
std::string page_name(std::int64_t address) {
    return fmt::format("0x{:08X}", address);
}

// A page as a Tcl list of its little-endian words, spelt as OpenOCD's read_memory spells them:
// the comparison finds the first differing byte by these.
std::string page_words(const std::vector<std::uint8_t>& data) {
    std::string words;
    for (std::size_t at = 0; at < data.size(); at += 4) {
        const std::uint32_t word = data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                   static_cast<std::uint32_t>(data[at + 3]) << 24;
        words += fmt::format("{}0x{:x}", at == 0 ? "" : " ", word);
    }
    return words;
}

// The plan's files are read by the one OpenOCD run that follows and removed after it: plain
// writes, not the durable replacement (a sync and a rename each) that output files get, which
// for 65 files cost more than comparing the whole chip.
void write_scratch_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out)
        throw FileError(fmt::format("无法写入临时文件: {}", path_text(path)));
}

void write_plan_files(const PagePlan& plan) {
    std::string tcl = "set corvane_pages {";
    for (const PlannedPage& page : plan.pages) {
        if (&page != &plan.pages.front())
            tcl += ' ';
        tcl += page_name(page.address);
    }
    tcl += "}\n";
    for (const PlannedPage& page : plan.pages) {
        tcl += fmt::format("set corvane_expect({}) {{{}}}\n", page_name(page.address),
                           page_words(page.data));
        write_scratch_file(
            plan.folder / (page_name(page.address) + ".bin"),
            std::string_view(reinterpret_cast<const char*>(page.data.data()), page.data.size()));
    }
    write_scratch_file(plan.folder / "pages.tcl", tcl);
}

// The Tcl of a script with its @NAME@ placeholders replaced by numbers the builder computed.
std::string fill(std::string tcl,
                 std::initializer_list<std::pair<std::string_view, std::int64_t>> values) {
    for (const auto& [name, value] : values)
        for (std::size_t at = tcl.find(name); at != std::string::npos; at = tcl.find(name))
            tcl.replace(at, name.size(), std::to_string(value));
    return tcl;
}

std::int64_t block_pages(std::int64_t block_size) {
    return std::max<std::int64_t>(1, block_size / PAGE_SIZE);
}

// The chip checks every page script makes before it reads or changes the flash.
Script checked_start() {
    return {"init", CHECK_GD32E23X, "reset halt", REFUSE_IF_PROTECTED};
}

// Refuses, before anything is written, a plan that ends past the flash the chip reports; then
// reads the plan's page list and expected words, and defines corvane_bytes (a file's bytes).
// source's own result (the last page's words) is not for the user: the command ends with an
// empty one.
Script load_plan(const PagePlan& plan) {
    Script script;
    if (!plan.pages.empty())
        script.insert(script.end(), {measure_flash(std::nullopt),
                                     fmt::format("if {{0x{:08X} > 0x{:08X} + $corvane_size}} "
                                                 "{{error {{{}0x{:08X}}}}}",
                                                 plan.image_end, FLASH_BASE_DEFAULT,
                                                 IMAGE_PAST_FLASH, plan.image_end - 1)});
    script.push_back(fmt::format("set corvane_dir {}; source {}; "
                                 "proc corvane_bytes {{path}} "
                                 "{{set f [open $path rb]; set b [read $f]; close $f; return $b}}; "
                                 "list",
                                 tcl_quote(path_text(plan.folder)),
                                 tcl_quote(path_text(plan.folder / "pages.tcl"))));
    return script;
}

// Reads every planned page back into a file and lists those that differ from their page file in
// corvane_differ. A dump is as fast as OpenOCD reads memory; read_memory builds a Tcl list of
// the words and takes ten times as long. The target's own checksum (verify_image_checksum) is
// no choice here: each differing page would log "checksum mismatch", OpenOCD's words for a
// failed verify.
std::string compare_pages(const PagePlan& plan, std::int64_t block_size) {
    return fill("set corvane_differ {}; set corvane_n 0; "
                "foreach corvane_a $corvane_pages {"
                " dump_image \"$corvane_dir/chip.bin\" $corvane_a @PAGE@;"
                " if {[corvane_bytes \"$corvane_dir/chip.bin\"] ne "
                "[corvane_bytes \"$corvane_dir/$corvane_a.bin\"]} {"
                "  lappend corvane_differ $corvane_a; echo \"@corvane differ $corvane_a\"};"
                " incr corvane_n;"
                " if {$corvane_n % @BLOCK@ == 0 || $corvane_n == @PAGES@} "
                "{echo \"@corvane progress compare [expr {$corvane_n * @PAGE@}] @TOTAL@\"}}",
                {{"@BLOCK@", block_pages(block_size)},
                 {"@PAGES@", static_cast<std::int64_t>(plan.pages.size())},
                 {"@PAGE@", PAGE_SIZE},
                 {"@TOTAL@", plan.bytes()}});
}

// Erases, then programs, the differing pages a block at a time.
std::string program_differing(const PagePlan& plan, std::int64_t block_size) {
    return fill("set corvane_total [expr {[llength $corvane_differ] * @PAGE@}]; "
                "for {set corvane_i 0} {$corvane_i < [llength $corvane_differ]} "
                "{incr corvane_i @BLOCK@} {"
                " set corvane_block [lrange $corvane_differ $corvane_i "
                "[expr {$corvane_i + @BLOCK@ - 1}]];"
                " set corvane_done [expr {($corvane_i + [llength $corvane_block]) * @PAGE@}];"
                " foreach corvane_a $corvane_block {flash erase_address $corvane_a @PAGE@};"
                " echo \"@corvane progress erase $corvane_done $corvane_total\";"
                " foreach corvane_a $corvane_block "
                "{flash write_image \"$corvane_dir/$corvane_a.bin\" $corvane_a bin};"
                " echo \"@corvane progress program $corvane_done $corvane_total\"}; "
                "echo \"@corvane pages [llength $corvane_differ] @PAGES@\"",
                {{"@PAGE@", PAGE_SIZE},
                 {"@BLOCK@", block_pages(block_size)},
                 {"@PAGES@", static_cast<std::int64_t>(plan.pages.size())}});
}

// OpenOCD's own verify, page by page: on a chip that runs code it checksums each page on the
// target, and a difference reads as it does after a normal flash.
std::string verify_pages(const PagePlan& plan, std::int64_t block_size) {
    return fill("set corvane_n 0; "
                "foreach corvane_a $corvane_pages {"
                " verify_image \"$corvane_dir/$corvane_a.bin\" $corvane_a bin;"
                " incr corvane_n;"
                " if {$corvane_n % @BLOCK@ == 0 || $corvane_n == @PAGES@} "
                "{echo \"@corvane progress verify [expr {$corvane_n * @PAGE@}] @TOTAL@\"}}",
                {{"@BLOCK@", block_pages(block_size)},
                 {"@PAGES@", static_cast<std::int64_t>(plan.pages.size())},
                 {"@PAGE@", PAGE_SIZE},
                 {"@TOTAL@", plan.bytes()}});
}

// The first differing byte of the first differing page, read again as words: the first word that
// differs, then the lowest byte of it that does (the words are little-endian). A page that reads
// as expected by then (its flash changed, or the compare's read was wrong) has no first byte to
// name; the search stops at the page's end either way.
std::string report_first_difference(const PagePlan& plan) {
    return fill(
        "echo \"@corvane compared [llength $corvane_differ] @PAGES@\"; "
        "if {[llength $corvane_differ]} {"
        " set corvane_first [read_memory [lindex $corvane_differ 0] 32 @WORDS@];"
        " set corvane_want $corvane_expect([lindex $corvane_differ 0]);"
        " for {set corvane_i 0} "
        "{$corvane_i < @WORDS@ && "
        "[lindex $corvane_first $corvane_i] == [lindex $corvane_want $corvane_i]} "
        "{incr corvane_i} {};"
        " if {$corvane_i < @WORDS@} {"
        " set corvane_x [expr {[lindex $corvane_first $corvane_i] ^ "
        "[lindex $corvane_want $corvane_i]}];"
        " set corvane_b 0;"
        " while {!(($corvane_x >> (8 * $corvane_b)) & 0xFF)} {incr corvane_b};"
        " echo [format {@corvane first_difference 0x%08X} "
        "[expr {[lindex $corvane_differ 0] + 4 * $corvane_i + $corvane_b}]]}}",
        {{"@PAGES@", static_cast<std::int64_t>(plan.pages.size())}, {"@WORDS@", WORDS_PER_PAGE}});
}

} // namespace

PagePlan plan_pages(const fw_image::Image& image, std::int64_t flash_size, const fs::path& folder) {
    fw_image::check_fits_flash(image, flash_size);
    PagePlan plan{{}, folder, fw_image::end_address(image).value_or(FLASH_BASE_DEFAULT)};
    for (const fw_image::Segment& segment : image.segments)
        for (std::int64_t at = segment.address; at < segment.end();) {
            const std::int64_t page =
                FLASH_BASE_DEFAULT + (at - FLASH_BASE_DEFAULT) / PAGE_SIZE * PAGE_SIZE;
            if (plan.pages.empty() || plan.pages.back().address != page)
                plan.pages.push_back({page, std::vector<std::uint8_t>(PAGE_SIZE, 0xFF)});
            const std::int64_t end = std::min(segment.end(), page + PAGE_SIZE);
            std::copy(segment.data.begin() + (at - segment.address),
                      segment.data.begin() + (end - segment.address),
                      plan.pages.back().data.begin() + (at - page));
            at = end;
        }
    write_plan_files(plan);
    return plan;
}

Script script_flash_changed(const PagePlan& plan, bool verify, bool reset,
                            std::int64_t block_size) {
    Script script = checked_start();
    for (std::string& command : load_plan(plan))
        script.push_back(std::move(command));
    script.push_back(compare_pages(plan, block_size));
    script.push_back(program_differing(plan, block_size));
    if (verify)
        script.push_back(verify_pages(plan, block_size));
    script.insert(script.end(), {reset ? "reset run" : "reset halt", "shutdown"});
    return script;
}

Script script_compare(const PagePlan& plan, std::int64_t block_size) {
    Script script = checked_start();
    for (std::string& command : load_plan(plan))
        script.push_back(std::move(command));
    script.insert(script.end(),
                  {compare_pages(plan, block_size), report_first_difference(plan), "shutdown"});
    return script;
}

Script script_blank_check(std::string_view flash_size_text, std::int64_t block_size) {
    Script script = checked_start();
    script.push_back(measure_flash(asked_size(flash_size_text)));
    // Only the bytes asked about are judged: a size that ends inside a page reads that page's
    // first bytes alone, byte by byte.
    script.push_back(fill("set corvane_ff [lrepeat @WORDS@ 0xffffffff]; set corvane_bad {}; "
                          "set corvane_pages [expr {($corvane_size + @PAGE@ - 1) / @PAGE@}]; "
                          "for {set corvane_n 1} {$corvane_n <= $corvane_pages} {incr corvane_n} {"
                          " set corvane_a [expr {@BASE@ + ($corvane_n - 1) * @PAGE@}];"
                          " set corvane_left [expr {$corvane_size - ($corvane_n - 1) * @PAGE@}];"
                          " if {$corvane_left >= @PAGE@} {"
                          "  set corvane_blank [expr {[read_memory $corvane_a 32 @WORDS@] eq "
                          "$corvane_ff}]; set corvane_left @PAGE@"
                          " } else {"
                          "  set corvane_blank [expr {[read_memory $corvane_a 8 $corvane_left] eq "
                          "[lrepeat $corvane_left 0xff]}]};"
                          " if {!$corvane_blank} {"
                          "  lappend corvane_bad $corvane_a;"
                          "  echo [format {@corvane not_blank 0x%08X} $corvane_a]};"
                          " if {$corvane_n % @BLOCK@ == 0 || $corvane_n == $corvane_pages} "
                          "{echo \"@corvane progress blank_check "
                          "[expr {($corvane_n - 1) * @PAGE@ + $corvane_left}] $corvane_size\"}}; "
                          "echo \"@corvane blank_checked [llength $corvane_bad] $corvane_pages\"",
                          {{"@WORDS@", WORDS_PER_PAGE},
                           {"@PAGE@", PAGE_SIZE},
                           {"@BASE@", FLASH_BASE_DEFAULT},
                           {"@BLOCK@", block_pages(block_size)}}));
    script.push_back("shutdown");
    return script;
}

} // namespace corvane::openocd_runner
