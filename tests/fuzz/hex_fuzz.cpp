// libFuzzer target: the Intel HEX reader, and the writer on whatever the reader accepts.
#include "fw_image/image.hpp"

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
    // What we write must read back as the same bytes at the same addresses.
    const std::string text = fw_image::write_hex(image);
    const fw_image::Image again =
        fw_image::read_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (again.segments.size() != image.segments.size())
        std::abort();
    for (std::size_t i = 0; i < image.segments.size(); ++i)
        if (again.segments[i].address != image.segments[i].address ||
            again.segments[i].data != image.segments[i].data)
            std::abort();
    return 0;
}
