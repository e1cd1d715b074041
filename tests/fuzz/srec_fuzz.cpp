// libFuzzer target: the S-record reader, checked against the Intel HEX writer and reader: what
// one format reads, the other must carry unchanged.
#include "fw_image/fw_image.hpp"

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
