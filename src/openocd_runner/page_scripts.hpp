#pragma once

#include "fw_image/image.hpp"
#include "openocd_runner/commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::openocd_runner {

// The GD32E23x programs and erases its flash in pages of 1 KiB from FLASH_BASE_DEFAULT.
inline constexpr std::int64_t PAGE_SIZE = 1024;
// The scripts below print a progress line after each block of this many bytes.
inline constexpr std::int64_t PROGRESS_BLOCK = 4096;

struct PlannedPage {
    std::int64_t address = 0;
    std::vector<std::uint8_t> data; // PAGE_SIZE bytes
};

// The pages an image touches and what each must hold, with the files the scripts read: one
// binary per page and a Tcl file with every page's expected words, in a folder the caller owns.
//
// A page the image covers only in part holds 0xFF where the image has no bytes: exactly what a
// normal "flash write_image erase" leaves there, since it erases whole pages and writes only
// the image's bytes. Programming only the changed pages is then a pure speed-up: the flash ends
// as a normal flash would leave it.
struct PagePlan {
    std::vector<PlannedPage> pages; // by address
    std::filesystem::path folder;
    std::int64_t image_end = 0; // the address after the image's last byte

    std::int64_t bytes() const { return static_cast<std::int64_t>(pages.size()) * PAGE_SIZE; }
};

// Throws ArgumentError for an image with bytes outside [FLASH_BASE_DEFAULT, + flash_size),
// FileError when the folder cannot take the files.
PagePlan plan_pages(const fw_image::Image& image, std::int64_t flash_size,
                    const std::filesystem::path& folder);

// Each script is one OpenOCD run that checks the chip (a GD32E23x, not read-protected, with the
// plan inside its flash) before its first flash command, and prints its results as marker
// lines (see page_lines.hpp), with a progress line after each block of block_size bytes.
//
// Compares the chip with the plan page by page, erases and programs only the pages that
// differ, then (verify) checks every page of the plan. An unchanged chip is left untouched.
Script script_flash_changed(const PagePlan& plan, bool verify = true, bool reset = true,
                            std::int64_t block_size = PROGRESS_BLOCK);
// Changes nothing: names every page that differs and the first differing address.
Script script_compare(const PagePlan& plan, std::int64_t block_size = PROGRESS_BLOCK);
// Whether the flash reads 0xFF throughout, and which pages do not. An empty size means the
// flash the chip reports; a larger one is cut to it.
Script script_blank_check(std::string_view flash_size_text,
                          std::int64_t block_size = PROGRESS_BLOCK);

} // namespace corvane::openocd_runner
