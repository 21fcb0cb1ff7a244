/*
 * Looks a card up in the registry by its card key and reads either its model string or its three
 * static keys from the entry. Both look-ups go through WithEntry, which finds the entry in one of
 * two lists, runs a reader on the open key and then drops the loaded registry. The readers check
 * the type of each byte value they take, and a missing entry or required value comes back as an
 * empty optional rather than an error code.
 */
#include "CardEntry.h"

#include <openssl/crypto.h>
#include <string>

#include "RegHelpers.h"
#include "Regwrapper.h"

namespace JcEntry
{
namespace
{
// Tried in this order; the first list in which the card's key opens decides.
const char* const kCardLists[] = {
    "SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards",
    "SOFTWARE\\Dunvale\\Morvane\\1.0.9\\Java Card\\Cards",
};

// Runs read on the card's entry and answers what it gives; nothing without an
// entry. No copy of the registry stays behind.
template <class T, class Read> std::optional<T> WithEntry(const Scp02::Bytes& cardKey, Read read)
{
    std::optional<T> result;
    for (const char* list : kCardLists)
    {
        const std::string path = std::string(list) + "\\" + KeyName(cardKey);
        Regwrapper::HKEY key = nullptr;
        if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, path.c_str(), Regwrapper::REG_ACCESS_READ, &key) !=
            Regwrapper::ERROR_SUCCESS)
            continue;
        // The search ends here even when read gives nothing, so an incomplete entry in the first
        // list is not completed from the second.
        result = read(key);
        Regwrapper::CloseKey(key);
        break;
    }
    // Comes after CloseKey and also runs when no entry was found, so the next look-up starts from
    // the file again.
    Regwrapper::Discard();
    return result;
}

bool ReadBytes(Regwrapper::HKEY key, const char* name, Regwrapper::DWORD wanted, std::string& value)
{
    Regwrapper::DWORD type = 0;
    return Regwrapper::QueryValueBytes(key, name, &type, value) == Regwrapper::ERROR_SUCCESS &&
           type == wanted;
}

// Accepts a binary value of exactly kKeyLength bytes and leaves value untouched otherwise. The
// temporary copy is wiped on both outcomes, since even a rejected value may hold key bytes.
bool ReadKey(Regwrapper::HKEY key, const char* name, Scp02::Bytes& value)
{
    std::string bytes;
    const bool found =
        ReadBytes(key, name, Regwrapper::REG_BINARY, bytes) && bytes.size() == Scp02::kKeyLength;
    if (found)
        value.assign(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return found;
}
} // namespace

std::optional<Scp02::StaticKeys> ReadKeys(Regwrapper::HKEY key, const char* enc, const char* mac,
                                          const char* dek)
{
    Scp02::StaticKeys keys;
    // Stops at the first value that fails; keys is local, so a partly filled set never reaches the
    // caller.
    if (!ReadKey(key, enc, keys.enc) || !ReadKey(key, mac, keys.mac) || !ReadKey(key, dek, keys.dek))
        return std::nullopt;
    return keys;
}

// Writes two digits a byte, high half first: 0x3F becomes "3F", and a 14-byte card key gives a
// name of 28 characters.
std::string KeyName(const Scp02::Bytes& cardKey)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t b : cardKey)
    {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::optional<Scp02::Bytes> Model(const Scp02::Bytes& cardKey)
{
    return WithEntry<Scp02::Bytes>(cardKey,
                                   [](Regwrapper::HKEY key) -> std::optional<Scp02::Bytes>
                                   {
                                       unsigned appletType = 0;
                                       if (!RegQueryInteger(key, "AppletType", appletType))
                                           return std::nullopt;
                                       std::string name;
                                       // A missing name is no failure. The clear drops bytes that
                                       // a value of another type may have left in name.
                                       if (!ReadBytes(key, "Name", Regwrapper::REG_SZ, name))
                                           name.clear();
                                       // Starting from blanks does the padding: type 0x0105 with
                                       // the name "ABC" gives the byte 05, then "ABC" and four
                                       // blanks. Of a longer name, the loop takes seven bytes.
                                       Scp02::Bytes model(kModelLength, ' ');
                                       model[0] = static_cast<std::uint8_t>(appletType & 0xFF);
                                       for (std::size_t i = 0; i < name.size() && i + 1 < kModelLength; ++i)
                                           model[i + 1] = static_cast<std::uint8_t>(name[i]);
                                       return model;
                                   });
}

std::optional<Scp02::StaticKeys> Keys(const Scp02::Bytes& cardKey)
{
    return WithEntry<Scp02::StaticKeys>(cardKey, [](Regwrapper::HKEY key)
                                        { return ReadKeys(key, "AE key", "MAC key", "KEK key"); });
}
} // namespace JcEntry
