/*
 * Builds emulated cards, either the fixed demo card or one described by a line-based text image.
 * MakeCard fills the file system in code, while ImageParser applies one statement per line to a
 * card that begins with the demo's T=1 ATR. Statements take effect in order, so a DF has to be
 * defined before the files in it. An error throws and discards the card under construction, so
 * callers never receive a half-built one.
 */
#include "cardemu/CardImage.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace CardEmu
{

Bytes MakeAtr(const Bytes& historical, bool t1)
{
    // The count has to fit the low four bits of T0, so historical bytes after the fifteenth are
    // cut off.
    std::size_t k = std::min<std::size_t>(historical.size(), 15);
    // Bit 0x80 of T0 announces TD1. Ten historical bytes give 0A without it and 8A with it.
    Bytes atr{0x3B, static_cast<std::uint8_t>((t1 ? 0x80 : 0x00) | k)};
    if (t1)
        atr.push_back(0x01); // TD1: T=1, nothing further
    atr.insert(atr.end(), historical.begin(), historical.begin() + static_cast<std::ptrdiff_t>(k));
    // The check byte is needed as soon as a protocol other than T=0 is offered. TS stays out of
    // the sum: with no historical bytes the ATR is 3B 80 01 81, as 80 ^ 01 = 81.
    if (t1)
    {
        // TCK: every byte from T0 on XORs to zero.
        std::uint8_t tck = 0;
        for (std::size_t i = 1; i < atr.size(); ++i)
            tck ^= atr[i];
        atr.push_back(tck);
    }
    return atr;
}

namespace Demo
{

Bytes Historical()
{
    const std::string text = "DunvaleEmu";
    return Bytes(text.begin(), text.end());
}

Bytes AtrT1()
{
    return MakeAtr(Historical(), true);
}

Bytes AtrT0()
{
    return MakeAtr(Historical(), false);
}

Bytes Aid()
{
    return {0xF0, 0x44, 0x55, 0x4E, 0x56, 0x45, 0x4D, 0x55, 0x01}; // F0 "DUNVEMU" 01
}

// The flag chooses the ATR and the response shaping together, so that what the card announces
// matches how it behaves.
std::unique_ptr<Card> MakeCard(bool t0)
{
    auto card = std::make_unique<Card>(t0 ? AtrT0() : AtrT1());
    card->T0().enabled = t0;
    FileSystem& fs = card->Fs();
    File& mf = fs.Mf();

    Bytes aid = Aid();
    Bytes label{'D', 'E', 'M', 'O'};
    // The lengths are written as single bytes, which is valid only below 128. The 9-byte AID and
    // 4-byte label make 11 + 6 = 17 bytes, so the outer template starts with 61 11.
    Bytes app{0x4F, static_cast<std::uint8_t>(aid.size())};
    app = app + aid + Bytes{0x50, static_cast<std::uint8_t>(label.size())} + label;
    Bytes dir{0x61, static_cast<std::uint8_t>(app.size())};
    fs.AddEf(mf, kDirEf, dir + app, 1);
    fs.AddEf(mf, kSerialEf, {0x5A, 0x08, 0x44, 0x56, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, 2);

    File& df = fs.AddDf(mf, kAppDf, aid);
    const std::string text = "Hello from the Dunvale card emulator.";
    fs.AddEf(df, kTextEf, Bytes(text.begin(), text.end()), 1);
    // Longer than the 256 bytes one short read can return, so reading it all takes a second
    // offset. The contents repeat after 256 bytes: offset 256 holds 00 again and the last byte, at
    // 299, is 2B.
    Bytes large(300);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i & 0xFF);
    fs.AddEf(df, kLargeEf, large, 2);
    File& priv = fs.AddEf(df, kPrivateEf, {0x53, 0x45, 0x43, 0x52, 0x45, 0x54});
    // Reading and updating hang on the same key reference. None of the built-in commands marks it
    // as verified; a registered handler or a direct SetVerified call has to.
    priv.read = AccessRule::Pin(kPinRef);
    priv.update = AccessRule::Pin(kPinRef);
    fs.AddEf(df, kScratchEf, Bytes(32, 0x00), 4);
    File& locked = fs.AddEf(df, kLockedEf, {0x01, 0x02, 0x03, 0x04});
    locked.update = AccessRule::Never();
    return card;
}

} // namespace Demo

namespace
{

// Parser for a single image. It is used once, because Run gives the card away at the end; until
// then the helpers work on card_ directly.
class ImageParser
{
  public:
    ImageParser(std::istream& in, std::string source) : in_(in), source_(std::move(source)) {}

    std::unique_ptr<Card> Run()
    {
        card_ = std::make_unique<Card>(Demo::AtrT1());
        std::string line;
        while (std::getline(in_, line))
        {
            // Blank and comment lines count too, so that messages match the text file.
            ++lineNo_;
            auto hash = line.find('#');
            if (hash != std::string::npos)
                line.erase(hash);
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string s; words >> s;)
                w.push_back(s);
            if (w.empty())
                continue;
            try
            {
                Statement(w);
            }
            catch (const std::runtime_error&)
            {
                throw;
            }
            catch (const std::exception& e)
            {
                Fail(e.what());
            }
        }
        return std::move(card_);
    }

  private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw std::runtime_error(source_ + ":" + std::to_string(lineNo_) + ": " + what);
    }

    // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten. Comparing the used length
    // rejects trailing text such as 12x.
    static std::size_t Number(const std::string& s)
    {
        std::size_t used = 0;
        unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size())
            throw std::invalid_argument("not a number: " + s);
        return v;
    }

    std::vector<std::uint16_t> Path(const std::string& s) const
    {
        std::vector<std::uint16_t> path;
        std::istringstream parts(s);
        for (std::string part; std::getline(parts, part, '/');)
        {
            Bytes fid = FromHex(part);
            if (fid.size() != 2)
                Fail("a path element is a 4-digit file identifier: " + part);
            path.push_back(static_cast<std::uint16_t>(fid[0] << 8 | fid[1]));
        }
        // A leading MF is optional and dropped, so 3F00/DF01/EF01 and DF01/EF01 name the same
        // file. The MF alone leaves nothing and is refused, which guarantees callers a last
        // element.
        if (!path.empty() && path.front() == kMfFid)
            path.erase(path.begin());
        if (path.empty())
            Fail("path names no file below the MF: " + s);
        return path;
    }

    // Looks up everything but the last element, so `path` must not be empty.
    File& ParentOf(const std::vector<std::uint16_t>& path) const
    {
        File* parent = card_->Fs().Find(std::vector<std::uint16_t>(path.begin(), path.end() - 1));
        if (parent == nullptr || !parent->IsDf())
            Fail("parent DF not defined yet");
        return *parent;
    }

    // Takes `i` at the first word of the rule and leaves it on the last one used, one further for
    // pin, so that the caller's loop increment lands on the next attribute.
    AccessRule Rule(const std::vector<std::string>& w, std::size_t& i) const
    {
        if (i >= w.size())
            Fail("access rule missing");
        const std::string& kind = w[i];
        if (kind == "always")
            return AccessRule::Always();
        if (kind == "never")
            return AccessRule::Never();
        if (kind == "pin" && i + 1 < w.size())
            return AccessRule::Pin(static_cast<std::uint8_t>(Number(w[++i])));
        Fail("access rule is always, never or pin <ref>: " + kind);
    }

    void Statement(const std::vector<std::string>& w)
    {
        const std::string& what = w[0];
        if (what == "atr")
        {
            // The words are joined before decoding, so the ATR may be written with or without
            // blanks.
            std::string hex;
            for (std::size_t i = 1; i < w.size(); ++i)
                hex += w[i];
            Bytes atr = FromHex(hex);
            if (atr.size() < 2 || atr.size() > 33)
                Fail("an ATR has 2 to 33 bytes");
            card_->SetAtr(atr);
        }
        else if (what == "t0")
        {
            card_->T0().enabled = true;
            if (w.size() == 3 && w[1] == "chunk")
            {
                std::size_t chunk = Number(w[2]);
                if (chunk < 1 || chunk > 256)
                    Fail("chunk is 1 to 256");
                card_->T0().chunk = chunk;
            }
            else if (w.size() != 1)
            {
                Fail("t0 takes only 'chunk <n>'");
            }
        }
        else if (what == "df")
        {
            if (w.size() != 2 && !(w.size() == 4 && w[2] == "aid"))
                Fail("df <path> [aid <hex>]");
            auto path = Path(w[1]);
            card_->Fs().AddDf(ParentOf(path), path.back(), w.size() == 4 ? FromHex(w[3]) : Bytes{});
        }
        else if (what == "ef")
        {
            if (w.size() < 2)
                Fail("ef <path> ...");
            auto path = Path(w[1]);
            std::size_t sfi = 0;
            std::size_t size = 0;
            bool sized = false;
            Bytes data;
            AccessRule read, update;
            // Attributes may come in any order, and a repeated one replaces the earlier value.
            for (std::size_t i = 2; i < w.size(); ++i)
            {
                const std::string& key = w[i];
                if (key == "read" || key == "update")
                {
                    ++i;
                    (key == "read" ? read : update) = Rule(w, i);
                    continue;
                }
                if (i + 1 >= w.size())
                    Fail("value missing after " + key);
                const std::string& value = w[++i];
                if (key == "sfi")
                    sfi = Number(value);
                else if (key == "size")
                    size = Number(value), sized = true;
                else if (key == "data")
                    data = FromHex(value);
                else
                    Fail("unknown EF attribute " + key);
            }
            // Checked after the loop so that size may stand before or after data. Size 32 with 4
            // bytes of data adds 28 zero bytes; without a size the EF is exactly as long as its
            // data.
            if (sized)
            {
                if (data.size() > size)
                    Fail("data longer than the EF's size");
                data.resize(size, 0x00);
            }
            if (sfi > 30)
                Fail("sfi is 1 to 30");
            File& ef = card_->Fs().AddEf(ParentOf(path), path.back(), data, static_cast<std::uint8_t>(sfi));
            ef.read = read;
            ef.update = update;
        }
        else
        {
            Fail("unknown statement " + what);
        }
    }

    std::istream& in_;
    std::string source_;
    int lineNo_ = 0;
    std::unique_ptr<Card> card_;
};

} // namespace

// `source` only labels error messages; the text itself comes from `in`.
std::unique_ptr<Card> ParseCardImage(std::istream& in, const std::string& source)
{
    return ImageParser(in, source).Run();
}

std::unique_ptr<Card> LoadCardImage(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot open the card image");
    return ParseCardImage(in, path);
}

} // namespace CardEmu
