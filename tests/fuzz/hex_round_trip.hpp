// What a reader accepted must come back unchanged through the Intel HEX writer and reader: the
// same bytes at the same addresses. A difference ends the run as a finding.
#pragma once

#include "fw_image/image.hpp"

#include <cstdlib>
#include <string>

inline void require_hex_round_trip(const corvane::fw_image::Image& image) {
    using corvane::fw_image::Image;
    const std::string text = corvane::fw_image::write_hex(image);
    const Image again = corvane::fw_image::read_hex(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (again.segments.size() != image.segments.size())
        std::abort();
    for (std::size_t i = 0; i < image.segments.size(); ++i)
        if (again.segments[i].address != image.segments[i].address ||
            again.segments[i].data != image.segments[i].data)
            std::abort();
}
