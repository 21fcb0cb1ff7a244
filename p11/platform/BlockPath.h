// The address of a transparent card file: its path, its block number and the
// byte range to read or write.
#pragma once

#include <cstdint>

namespace TarskCard
{
struct BlockPath
{
    static constexpr unsigned MaxFileIds = 8;
    // As in ISO 7816-4 paths: the current DF, never selected itself.
    static constexpr uint16_t CurrentDF = 0x3FFF;
    // A length (or size) with all bits set: up to the end of the file.
    static constexpr uint64_t All = ~static_cast<uint64_t>(0);

    BlockPath() : fids{}, count(0), block(0), offset(0), length(0) {}
    BlockPath(uint16_t fid, uint8_t blockNumber) : BlockPath(&fid, 1, blockNumber, 0, All) {}
    BlockPath(uint16_t fid, uint8_t blockNumber, uint64_t size) : BlockPath(&fid, 1, blockNumber, 0, size) {}
    BlockPath(uint16_t fid, uint8_t blockNumber, uint64_t start, uint64_t size)
        : BlockPath(&fid, 1, blockNumber, start, size)
    {
    }
    // More than MaxFileIds ids are cut to the first MaxFileIds.
    BlockPath(const uint16_t* ids, uint32_t n, uint8_t blockNumber, uint64_t start, uint64_t size)
        : fids{}, count(n > MaxFileIds ? MaxFileIds : n), block(blockNumber), offset(start), length(size)
    {
        for (uint32_t i = 0; i < count; ++i)
            fids[i] = ids[i];
    }

    uint16_t fids[MaxFileIds];
    uint32_t count;
    uint8_t block;
    uint64_t offset;
    uint64_t length;
};
} // namespace TarskCard
