// libFuzzer target: the Intel HEX reader, and the writer on whatever the reader accepts.
#include "fw_image/image.hpp"

#include "hex_round_trip.hpp"

#include "common/error.hpp"

#include <cstdlib>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fw_image::Image image;
    try {
        image = fw_image::read_hex({data, size});
    } catch (const ArgumentError&) {
        return 0;
    }
    require_hex_round_trip(image);
    return 0;
}
