#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Y-Modem protocol's bytes, as standard receivers (lrzsz's rb) and MCU bootloaders read
// them: 1024-byte blocks with a CRC-16, a block 0 naming the file, an empty block 0 ending the
// batch.
namespace corvane::transfer {

inline constexpr std::uint8_t SOH = 0x01; // a 128-byte block
inline constexpr std::uint8_t STX = 0x02; // a 1024-byte block
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t CRC_REQUEST = 'C'; // the receiver asks for blocks with CRC-16

inline constexpr std::size_t HEADER_BLOCK_SIZE = 128;
inline constexpr std::size_t DATA_BLOCK_SIZE = 1024;
// Bytes around a block's payload: the start byte, the number and its complement, the CRC.
inline constexpr std::size_t BLOCK_OVERHEAD = 5;

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// A block as it goes on the wire: SOH for a payload of up to 128 bytes, STX for up to 1024;
// a shorter payload is filled up with fill (the protocol's own filler is 0x1A).
std::vector<std::uint8_t> frame_block(std::uint8_t number, std::span<const std::uint8_t> payload,
                                      std::uint8_t fill = 0x1A);

// Block 0: the file name (without folders), a NUL, its size in decimal, NULs to 128 bytes. A name
// too long for the block is cut at a UTF-8 character's start.
std::vector<std::uint8_t> header_block(std::string_view file_name, std::int64_t size);
// The empty block 0 that ends a batch.
std::vector<std::uint8_t> closing_block();

// The text sent to ask a running application for its bootloader, with \r, \n, \t, \\ and \xNN
// escapes read as bytes. Throws ArgumentError naming a bad escape.
std::string parse_escapes(std::string_view text);

} // namespace corvane::transfer
