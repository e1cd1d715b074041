#pragma once

// Firmware images and what is known of the chips they go to: the chip data, numeric text as
// users type it, the image model with its readers, writer, checks and CRC-32, and pad and merge.
#include "fw_image/chip.hpp"
#include "fw_image/image.hpp"
#include "fw_image/pad_merge.hpp"
#include "fw_image/parse_int.hpp"
