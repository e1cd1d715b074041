// libFuzzer target: the S-record reader, checked against the Intel HEX writer and reader: what
// one format reads, the other must carry unchanged.
#include "fw_image/fw_image.hpp"

#include "hex_round_trip.hpp"

#include "common/error.hpp"

#include <cstdlib>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fw_image::Image image;
    try {
        image = fw_image::read_srec({data, size});
    } catch (const ArgumentError&) {
        return 0;
    }
    std::int64_t previous_end = -1;
    for (const fw_image::Segment& s : image.segments) {
        if (s.data.empty() || s.address <= previous_end || s.end() > (std::int64_t{1} << 32))
            std::abort();
        previous_end = s.end();
    }
    if (image.total_size() > fw_image::MAX_IMAGE_SIZE)
        std::abort();
    require_hex_round_trip(image);
    return 0;
}
