// A card that keeps its transparent files in memory, for the PKCS#15 file
// objects: files by their last file id, writes land in the files, and a write
// can be refused with a card result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Smartcard.h"

namespace p15test
{
inline CBinString Bytes(std::initializer_list<unsigned char> bytes)
{
    return CBinString(bytes.begin(), bytes.size());
}

// Blanks between the digits are skipped.
inline CBinString Hex(const char* text)
{
    return HexToBin(CBinString(text));
}

inline std::string Str(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

// Upper-case hexadecimal, one blank between bytes.
inline std::string ToHex(const CBinString& s)
{
    return Str(BinToHex(s, "%.2X ")).substr(0, s.Length() ? 3 * s.Length() - 1 : 0);
}

class MemoryCard : public TarskCard::CSmartcard
{
  public:
    std::map<unsigned short, CBinString> files;
    // Results of the next writes, in order; an empty list lets writes through.
    std::vector<TarskCard::RV> refusals;
    int reads = 0;
    int writes = 0;

    TarskCard::RV LockCardAccess(bool, bool, TarskCard::CCredentialAuthenticator*) override { return 0; }
    TarskCard::RV UnlockCardAccess(bool) override { return 0; }
    bool IsCardAccessLocked() override { return true; }
    TarskCard::RV SelectMF() override { return 0; }
    TarskCard::RV SelectEF(const TarskCard::BlockPath& path, unsigned long& size) override
    {
        auto file = files.find(path.fids[path.count - 1]);
        if (file == files.end())
            return TarskCard::RV_FILE_NOT_FOUND;
        size = file->second.Length();
        return 0;
    }
    TarskCard::RV ReadBinary(const TarskCard::BlockPath& path, CBinString& data, bool) override
    {
        ++reads;
        auto file = files.find(path.fids[path.count - 1]);
        if (file == files.end())
            return TarskCard::RV_FILE_NOT_FOUND;
        if (path.offset >= file->second.Length())
            return TarskCard::RV_CARD_ERROR;
        uint64_t n = file->second.Length() - path.offset;
        if (path.length < n)
            n = path.length;
        data = file->second.SubStr(path.offset, n);
        return 0;
    }
    TarskCard::RV UpdateBinary(const TarskCard::BlockPath& path, const CBinString& data, bool) override
    {
        ++writes;
        if (!refusals.empty())
        {
            const TarskCard::RV rv = refusals.front();
            refusals.erase(refusals.begin());
            if (rv)
                return rv;
        }
        auto file = files.find(path.fids[path.count - 1]);
        if (file == files.end())
            return TarskCard::RV_FILE_NOT_FOUND;
        if (data.Length() > path.length || path.offset + data.Length() > file->second.Length())
            return TarskCard::RV_INPUT_TOO_LONG;
        CBinString changed = file->second;
        unsigned char* p = changed.SetLength(changed.Length());
        const unsigned char* d = data;
        for (size_t i = 0; i < data.Length(); ++i)
            p[path.offset + i] = d[i];
        file->second = changed;
        return 0;
    }
    TarskCard::RV ReadCounter(const TarskCard::BlockPath&, unsigned long&) override { return 2; }
    TarskCard::RV DecreaseCounter(const TarskCard::BlockPath&) override { return 2; }
    TarskCard::RV GetReaderManufacturer(CBinString& text) override
    {
        text = "memory";
        return 0;
    }
};

// A file of size bytes that starts with contents and is padded with 00.
inline CBinString FileOf(const CBinString& contents, size_t size)
{
    CBinString file = contents;
    file.Pad(size, 0x00);
    return file;
}
} // namespace p15test
