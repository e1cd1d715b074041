// libFuzzer target: the ELF reader.
#include "fw_image/image.hpp"

#include "common/error.hpp"

#include <cstdlib>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const fw_image::Image image = fw_image::read_elf({data, size});
        // Every byte comes from the file, in order and apart.
        std::int64_t previous_end = -1;
        for (const fw_image::Segment& s : image.segments) {
            if (s.data.empty() || s.address < previous_end || s.end() > (std::int64_t{1} << 32))
                std::abort();
            previous_end = s.end();
        }
    } catch (const ArgumentError&) {
    }
    return 0;
}
