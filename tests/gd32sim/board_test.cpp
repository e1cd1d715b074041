// The simulated board as tests change it: what its flash went through, its unique id, and the
// control commands that pull it and plug in another while the probe stays up.
#include "control.hpp"
#include "flash_controller.hpp"
#include "simulator.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using gd32sim::AccessSize;
using gd32sim::Chip;
using gd32sim::FlashController;
using gd32sim::SimulatorOptions;
using testing::StartsWith;

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kKey = FlashController::base_address + FlashController::key_offset;
constexpr std::uint32_t kOptionKey =
    FlashController::base_address + FlashController::option_key_offset;
constexpr std::uint32_t kControl = FlashController::base_address + FlashController::control_offset;
constexpr std::uint32_t kAddress = FlashController::base_address + FlashController::address_offset;
constexpr std::uint32_t kOptionWriteEnable = FlashController::control_option_write_enable;

// The register sequences of OpenOCD's stm32f1x driver, one flash operation each.
void unlock(Chip& chip) {
    chip.write(kKey, AccessSize::Word, FlashController::unlock_key1);
    chip.write(kKey, AccessSize::Word, FlashController::unlock_key2);
}

void erase_page(Chip& chip, std::uint32_t address) {
    chip.write(kControl, AccessSize::Word, FlashController::control_page_erase);
    chip.write(kAddress, AccessSize::Word, address);
    chip.write(kControl, AccessSize::Word,
               FlashController::control_page_erase | FlashController::control_start);
}

void mass_erase(Chip& chip) {
    chip.write(kControl, AccessSize::Word,
               FlashController::control_mass_erase | FlashController::control_start);
}

void program(Chip& chip, std::uint32_t address, AccessSize size, std::uint32_t value) {
    chip.write(kControl, AccessSize::Word, FlashController::control_program);
    chip.write(address, size, value);
}

void erase_option_bytes(Chip& chip) {
    chip.write(kOptionKey, AccessSize::Word, FlashController::unlock_key1);
    chip.write(kOptionKey, AccessSize::Word, FlashController::unlock_key2);
    chip.write(kControl, AccessSize::Word,
               kOptionWriteEnable | FlashController::control_option_erase);
    chip.write(kControl, AccessSize::Word,
               kOptionWriteEnable | FlashController::control_option_erase |
                   FlashController::control_start);
}

std::string counters_of(gd32sim::Simulator& sim) {
    return gd32sim::run_control_command(sim, "counters");
}

class SimulatedBoard : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<gd32sim::Simulator> sim;

    void start(SimulatorOptions options = {}) {
        if (options.chip.flash_file.empty())
            options.chip.flash_file = dir / "flash.bin";
        sim = std::make_unique<gd32sim::Simulator>(options);
    }

    void SetUp() override { start(); }

    Chip& chip() { return sim->board()->chip; }
    std::string control(const std::string& line) {
        return gd32sim::run_control_command(*sim, line);
    }
};

// Only what the flash cells really went through counts: refused operations do not.
TEST_F(SimulatedBoard, CountsTheFlashOperationsCarriedOut) {
    const struct {
        const char* what;
        bool read_protected;
        std::function<void(Chip&)> steps;
        const char* counters;
    } cases[] = {
        {"three page erases, two of them on one page", false,
         [](Chip& c) {
             unlock(c);
             erase_page(c, kFlash);
             erase_page(c, kFlash + 0x7FE);
             erase_page(c, kFlash + 0x400);
         },
         "page_erases=3 mass_erases=0 half_words=0 option_erases=0"},
        {"a page erase past the flash", false,
         [](Chip& c) {
             unlock(c);
             erase_page(c, kFlash + 0x10000);
         },
         "page_erases=0 mass_erases=0 half_words=0 option_erases=0"},
        {"erase and program while locked", false,
         [](Chip& c) {
             erase_page(c, kFlash);
             mass_erase(c);
             program(c, kFlash, AccessSize::Half, 0x1234);
         },
         "page_erases=0 mass_erases=0 half_words=0 option_erases=0"},
        {"a mass erase", false,
         [](Chip& c) {
             unlock(c);
             mass_erase(c);
         },
         "page_erases=0 mass_erases=1 half_words=0 option_erases=0"},
        {"half-words, a word as two, a byte refused, a programmed half-word refused", false,
         [](Chip& c) {
             unlock(c);
             program(c, kFlash, AccessSize::Half, 0x1111);
             program(c, kFlash + 2, AccessSize::Half, 0x2222);
             program(c, kFlash + 4, AccessSize::Word, 0x44443333);
             program(c, kFlash + 8, AccessSize::Byte, 0x55);
             program(c, kFlash, AccessSize::Half, 0x0101);
         },
         "page_erases=0 mass_erases=0 half_words=4 option_erases=0"},
        {"erase and program on a protected part", true,
         [](Chip& c) {
             unlock(c);
             erase_page(c, kFlash);
             mass_erase(c);
             program(c, kFlash, AccessSize::Half, 0x1234);
         },
         "page_erases=0 mass_erases=0 half_words=0 option_erases=0"},
        {"an option erase", false,
         [](Chip& c) {
             unlock(c);
             erase_option_bytes(c);
         },
         "page_erases=0 mass_erases=0 half_words=0 option_erases=1"},
        {"an option erase on a protected part clears the flash first", true,
         [](Chip& c) {
             unlock(c);
             erase_option_bytes(c);
         },
         "page_erases=0 mass_erases=1 half_words=0 option_erases=1"},
    };
    for (const auto& c : cases) {
        SimulatorOptions options;
        options.chip.read_protected = c.read_protected;
        start(options);
        c.steps(chip());
        EXPECT_EQ(counters_of(*sim), c.counters) << c.what;
    }
}

TEST_F(SimulatedBoard, CountersLastAcrossBoardsUntilReset) {
    unlock(chip());
    erase_page(chip(), kFlash);
    ASSERT_EQ(control("attach flash=" + (dir / "other.bin").string()), "ok");
    unlock(chip());
    erase_page(chip(), kFlash);
    EXPECT_EQ(counters_of(*sim), "page_erases=2 mass_erases=0 half_words=0 option_erases=0");
    EXPECT_EQ(control("reset-counters"), "ok");
    EXPECT_EQ(counters_of(*sim), "page_erases=0 mass_erases=0 half_words=0 option_erases=0");
    erase_page(chip(), kFlash);
    EXPECT_EQ(counters_of(*sim), "page_erases=1 mass_erases=0 half_words=0 option_erases=0");
}

// The GD32E23x keeps its 96-bit id at 0x1FFFF7AC, below the flash and SRAM sizes at 0x1FFFF7E0.
TEST_F(SimulatedBoard, UniqueIdSitsBelowTheSizes) {
    SimulatorOptions options;
    options.chip.flash_file = dir / "16k.bin";
    options.chip.flash_bytes = 16 * 1024;
    options.chip.unique_id = {0x00112233, 0x44556677, 0x8899AABB};
    start(options);
    EXPECT_EQ(chip().read(0x1FFFF7AC, AccessSize::Word), 0x00112233u);
    EXPECT_EQ(chip().read(0x1FFFF7B0, AccessSize::Word), 0x44556677u);
    EXPECT_EQ(chip().read(0x1FFFF7B4, AccessSize::Word), 0x8899AABBu);
    EXPECT_EQ(chip().read(0x1FFFF7B4, AccessSize::Byte), 0xBBu) << "little-endian bytes";
    EXPECT_EQ(chip().read(0x1FFFF7B6, AccessSize::Half), 0x8899u);
    EXPECT_EQ(chip().read(0x1FFFF7E0, AccessSize::Word), 0x0008'0010u) << "16 KiB, 8 KiB";
    EXPECT_TRUE(chip().write(0x1FFFF7AC, AccessSize::Word, 0));
    EXPECT_EQ(chip().read(0x1FFFF7AC, AccessSize::Word), 0x00112233u) << "read-only";
}

TEST(UniqueIdText, ThreeWordsOfEightHexDigits) {
    const gd32sim::UniqueId id{0x00112233, 0x44556677, 0x8899AABB};
    EXPECT_EQ(gd32sim::parse_unique_id("00112233445566778899aabb"), id);
    EXPECT_EQ(gd32sim::parse_unique_id("00112233445566778899AABB"), id);
    EXPECT_EQ(gd32sim::format_unique_id(id), "00112233445566778899aabb");
    for (const char* bad :
         {"", "00112233445566778899aab", "00112233445566778899aabbc", "0x112233445566778899aabb",
          "00112233 4556677 8899aabb", "0011223344556677889-aabb", "g0112233445566778899aabb"})
        EXPECT_EQ(gd32sim::parse_unique_id(bad), std::nullopt) << bad;
}

TEST_F(SimulatedBoard, RefusesMalformedControlLines) {
    write_bytes(dir / "short.bin", std::vector<std::uint8_t>(100, 0xFF));
    const std::vector<std::string> lines = {
        "",
        "unplug",
        "detach now",
        "counters please",
        "attach",
        "attach uid=0011 flash=" + (dir / "x.bin").string(),
        "attach device-id=0xZZ flash=" + (dir / "x.bin").string(),
        "attach locked flash=" + (dir / "x.bin").string(),
        "attach flash=" + (dir / "short.bin").string(),
    };
    for (const std::string& line : lines)
        EXPECT_THAT(control(line), StartsWith("error ")) << line;
    EXPECT_FALSE(std::filesystem::exists(dir / "x.bin")) << "a refused attach made a board";
    EXPECT_EQ(sim->board(), nullptr) << "the board pulled for the unusable flash file stays out";
}

TEST_F(SimulatedBoard, AttachedBoardHasItsOwnIdFlashAndProtection) {
    unlock(chip());
    program(chip(), kFlash, AccessSize::Word, 0xCAFEF00D);
    EXPECT_EQ(control("detach"), "ok");
    EXPECT_EQ(sim->board(), nullptr);
    EXPECT_EQ(read_bytes(dir / "flash.bin").at(0), 0x0D) << "written back when pulled";

    const auto other = dir / "board 2" / "flash.bin";
    std::filesystem::create_directories(other.parent_path());
    std::vector<std::uint8_t> image(64 * 1024, 0xFF);
    image[0] = 0x42;
    write_bytes(other, image);
    EXPECT_EQ(
        control("attach uid=00112233445566778899aabb device-id=0x10006444 flash=" + other.string()),
        "ok");
    EXPECT_EQ(chip().read(0x1FFFF7AC, AccessSize::Word), 0x00112233u);
    EXPECT_EQ(chip().read(0x40015800, AccessSize::Word), 0x10006444u);
    EXPECT_EQ(chip().read(kFlash, AccessSize::Byte), 0x42u);

    EXPECT_EQ(control("attach read-protected flash=" + (dir / "flash.bin").string()), "ok");
    EXPECT_EQ(chip().read(kFlash, AccessSize::Word), std::nullopt);
    EXPECT_EQ(chip().read(0x1FFFF7AC, AccessSize::Word), 0x32334447u) << "the default id";
    EXPECT_EQ(chip().read(0x40015800, AccessSize::Word), 0x19090410u) << "the default part";
}

} // namespace
} // namespace corvane::test
