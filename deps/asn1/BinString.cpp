#include "BinString.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef DV_BINSTRING_TEVRA
namespace asn1_tevra
{
void* const InvalidPointerValue = reinterpret_cast<void*>(~static_cast<uintptr_t>(0xF));
#endif

struct CBinString::Block
{
    int64_t count;
    uint64_t capacity;
};
static_assert(sizeof(int64_t) + sizeof(uint64_t) == 16, "block header is 16 bytes");

bool (*CBinString::TestHooks::failAllocation)(size_t) = nullptr;
void (*CBinString::TestHooks::releaseObserver)(const unsigned char*, size_t) = nullptr;

namespace
{

// What every string without a buffer points at; never written.
unsigned char s_zero[1] = {0};

// Larger than any block we could allocate: makes NewBlock fail instead of wrapping.
constexpr size_t kTooLarge = static_cast<size_t>(-1) / 2;

size_t SizeDelta(size_t n)
{
    return n >= kTooLarge ? kTooLarge : (n + 15) & ~static_cast<size_t>(15);
}

#ifndef DV_BINSTRING_TEVRA
// Nothing secret may survive in a block handed back to the heap; the barrier
// keeps the compiler from dropping the stores before free().
void WipeBytes(unsigned char* p, size_t n)
{
    memset(p, 0xAA, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
#endif

#ifdef DV_BINSTRING_TEVRA
[[noreturn]] void AssertionFailed(const char* what)
{
    fprintf(stderr, "Assertion failed: %s\n", what);
    abort();
}
#endif

} // namespace

unsigned char* CBinString::Storage(Block* block)
{
    return reinterpret_cast<unsigned char*>(block + 1);
}

CBinString::Block* CBinString::NewBlock(size_t capacity)
{
    if (capacity >= kTooLarge)
        return nullptr;
    if (TestHooks::failAllocation && TestHooks::failAllocation(capacity))
        return nullptr;
    Block* block = static_cast<Block*>(malloc(sizeof(Block) + capacity));
    if (!block)
        return nullptr;
    block->count = 1;
    block->capacity = capacity;
    return block;
}

void CBinString::FreeBlock(Block* block)
{
#ifndef DV_BINSTRING_TEVRA
    WipeBytes(Storage(block), block->capacity);
#endif
    if (TestHooks::releaseObserver)
        TestHooks::releaseObserver(Storage(block), block->capacity);
    free(block);
}

inline void CBinString::Check() const
{
#ifdef DV_BINSTRING_TEVRA
    if (static_cast<void*>(mBuffer) == InvalidPointerValue)
        AssertionFailed("mBuffer != asn1_tevra::InvalidPointerValue");
#endif
}

void CBinString::Detach()
{
    if (mBuffer && --mBuffer->count == 0)
        FreeBlock(mBuffer);
    mBuffer = nullptr;
    mData = s_zero;
    mLength = 0;
}

// Moves a private block whose contents start at its storage to a block of another capacity.
bool CBinString::Reallocate(size_t capacity)
{
    Block* block = NewBlock(capacity);
    if (!block)
    {
        Detach();
        return false;
    }
    memcpy(Storage(block), Storage(mBuffer), std::min<size_t>(capacity, mBuffer->capacity));
    FreeBlock(mBuffer);
    mBuffer = block;
    mData = Storage(block);
    return true;
}

CBinString::CBinString() : mBuffer(nullptr), mData(s_zero), mLength(0) {}

CBinString::CBinString(const unsigned char* p, size_t n) : CBinString()
{
    if (p && n)
    {
        if (unsigned char* d = SetLength(n))
            memcpy(d, p, n);
    }
}

CBinString::CBinString(const char* text)
    : CBinString(reinterpret_cast<const unsigned char*>(text), text ? strlen(text) : 0)
{
}

CBinString::CBinString(const CBinString& other)
    : mBuffer(other.mBuffer), mData(other.mData), mLength(other.mLength)
{
    other.Check();
    if (mBuffer)
        ++mBuffer->count;
}

CBinString::~CBinString()
{
    Check();
    Detach();
#ifdef DV_BINSTRING_TEVRA
    // Volatile, so that the marker is really left behind for a later misuse to find.
    *reinterpret_cast<void* volatile*>(&mBuffer) = InvalidPointerValue;
#endif
}

CBinString& CBinString::operator=(const CBinString& other)
{
    Check();
    other.Check();
    if (mBuffer != other.mBuffer)
    {
        Block* block = other.mBuffer;
        if (block)
            ++block->count;
        Detach();
        mBuffer = block;
    }
    mData = other.mData;
    mLength = other.mLength;
    return *this;
}

void CBinString::Clear()
{
    Check();
    Detach();
}

size_t CBinString::Length() const
{
    Check();
    return mLength;
}

bool CBinString::IsEmpty() const
{
    Check();
    return mBuffer == nullptr;
}

CBinString::operator unsigned char const*() const
{
    Check();
    return mData;
}

size_t CBinString::Capacity() const
{
    Check();
    return mBuffer ? mBuffer->capacity : 0;
}

long CBinString::RefCount() const
{
    Check();
    return mBuffer ? static_cast<long>(mBuffer->count) : 0;
}

const char* CBinString::c_str()
{
    Check();
    if (!Resize(mLength + 1))
        return reinterpret_cast<const char*>(s_zero);
    mData[mLength] = 0;
    return reinterpret_cast<const char*>(mData);
}

bool CBinString::Allocate(size_t n)
{
    Check();
    const size_t capacity = SizeDelta(n);
    if (mBuffer && mBuffer->count == 1)
    {
        mData = Storage(mBuffer);
        mLength = 0;
        return capacity == mBuffer->capacity || Reallocate(capacity);
    }
    Block* block = NewBlock(capacity);
    Detach();
    if (!block)
        return false;
    mBuffer = block;
    mData = Storage(block);
    return true;
}

bool CBinString::Resize(size_t n)
{
    Check();
    const size_t length = std::min<size_t>(n, mLength);
    const size_t capacity = SizeDelta(n);
    if (!mBuffer || mBuffer->count > 1)
    {
        Block* block = NewBlock(capacity);
        if (block)
            memcpy(Storage(block), mData, length);
        Detach();
        if (!block)
            return false;
        mBuffer = block;
        mData = Storage(block);
        mLength = length;
        return true;
    }
    if (mData != Storage(mBuffer))
    {
        memmove(Storage(mBuffer), mData, length);
        mData = Storage(mBuffer);
    }
    if (capacity != mBuffer->capacity && !Reallocate(capacity))
        return false;
    mLength = length;
    return true;
}

unsigned char* CBinString::SetLength(size_t n)
{
    if (!Resize(n))
        return nullptr;
    mLength = n;
    return mData;
}

CBinString& CBinString::operator+=(const CBinString& s)
{
    Check();
    const size_t added = s.Length();
    if (added == 0)
        return *this;
    // Appending a string to itself: keep the source block alive across the resize.
    CBinString keep;
    if (s.mBuffer == mBuffer)
        keep = s;
    const unsigned char* source = s.mBuffer == mBuffer ? keep.mData : s.mData;
    const size_t old = mLength;
    if (!Resize(old + added))
    {
#ifdef DV_BINSTRING_TEVRA
        AssertionFailed("ResizeOK");
#endif
        return *this;
    }
    memcpy(mData + old, source, added);
    mLength = old + added;
    return *this;
}

CBinString CBinString::operator+(const CBinString& s) const
{
    CBinString result(*this);
    result += s;
    return result;
}

bool CBinString::operator==(const CBinString& s) const
{
    Check();
    s.Check();
    return mLength == s.mLength && memcmp(mData, s.mData, mLength) == 0;
}

bool CBinString::operator!=(const CBinString& s) const
{
    return !(*this == s);
}

void CBinString::Wipe(size_t n, unsigned char b)
{
    if (unsigned char* p = SetLength(n))
        memset(p, b, n);
}

void CBinString::Pad(size_t n, unsigned char b)
{
    Check();
    const size_t old = mLength;
    if (old < n)
    {
        if (unsigned char* p = SetLength(n))
            memset(p + old, b, n - old);
    }
    else if (old > n)
    {
        SetLength(n);
    }
}

void CBinString::CopyInto(unsigned char* dst, size_t n, unsigned char fill) const
{
    Check();
    if (!dst)
        return;
    memset(dst, fill, n);
    memcpy(dst, mData, std::min<size_t>(n, mLength));
}

CBinString CBinString::SubStr(size_t pos, size_t n) const
{
    Check();
    CBinString view;
    if (pos >= mLength)
        return view;
    view.mBuffer = mBuffer;
    ++mBuffer->count;
    view.mData = mData + pos;
    view.mLength = std::min<size_t>(n, mLength - pos);
    return view;
}

bool CBinString::BeginsWith(const CBinString& s) const
{
    Check();
    return s.Length() <= mLength && memcmp(mData, s.mData, s.mLength) == 0;
}

bool CBinString::Contains(const CBinString& s) const
{
    Check();
    // Same answer as comparing both as C text, without making either writable.
    auto textLength = [](const CBinString& t)
    {
        const void* zero = memchr(t.mData, 0, t.mLength);
        return zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - t.mData) : t.mLength;
    };
    const size_t hayLength = textLength(*this);
    const size_t needleLength = textLength(s);
    const unsigned char* begin = mData;
    const unsigned char* end = begin + hayLength;
    const unsigned char* needle = s.mData;
    return needleLength == 0 || std::search(begin, end, needle, needle + needleLength) != end;
}

CBinString& CBinString::StripBytes(unsigned char b)
{
    Check();
    size_t begin = 0;
    size_t end = mLength;
    while (begin < end && mData[begin] == b)
        ++begin;
    while (end > begin && mData[end - 1] == b)
        --end;
    if (begin == end)
    {
        Detach();
        return *this;
    }
    mData += begin;
    mLength = end - begin;
    return *this;
}

CBinString CBinString::Reverse() const
{
    Check();
    CBinString result;
    if (mLength == 0)
        return result;
    if (unsigned char* p = result.SetLength(mLength))
        std::reverse_copy(mData, mData + mLength, p);
    return result;
}

#ifdef DV_BINSTRING_TEVRA

void CBinString::sprintf(const char* fmt, ...)
{
    Check();
    char first[128];
    va_list args;
    va_start(args, fmt);
    const int length = vsnprintf(first, sizeof first, fmt, args);
    va_end(args);
    if (length < 0)
    {
        *this = CBinString("#ERROR#");
        return;
    }
    if (static_cast<size_t>(length) < sizeof first)
    {
        *this = CBinString(reinterpret_cast<unsigned char*>(first), static_cast<size_t>(length));
        return;
    }
    char* exact = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    int second = -1;
    if (exact)
    {
        va_start(args, fmt);
        second = vsnprintf(exact, static_cast<size_t>(length) + 1, fmt, args);
        va_end(args);
    }
    if (second == length)
        *this = CBinString(reinterpret_cast<unsigned char*>(exact), static_cast<size_t>(length));
    else
        *this = CBinString("#ERROR#");
    free(exact);
}

CBinString::CBinString(const std::string& s)
    : CBinString(reinterpret_cast<const unsigned char*>(s.data()), s.size())
{
}

CBinString::operator std::string() const
{
    Check();
    return std::string(reinterpret_cast<const char*>(mData), mLength);
}

CBinString& CBinString::Trim()
{
    return StripBytes(' ');
}

#else

void CBinString::sprintf(const char* fmt, ...)
{
    Check();
    // A formatter that keeps failing would otherwise double the buffer until memory runs out.
    constexpr size_t kLargestText = 1 << 20;
    char first[128];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(first, sizeof first, fmt, args);
    va_end(args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof first)
    {
        *this = CBinString(reinterpret_cast<unsigned char*>(first), static_cast<size_t>(length));
        WipeBytes(reinterpret_cast<unsigned char*>(first), sizeof first);
        return;
    }
    size_t size = length >= 0 ? static_cast<size_t>(length) + 1 : 2 * sizeof first;
    for (;;)
    {
        char* work = size <= kLargestText ? static_cast<char*>(malloc(size)) : nullptr;
        if (!work)
        {
            *this = CBinString("##ERROR##");
            return;
        }
        va_start(args, fmt);
        length = vsnprintf(work, size, fmt, args);
        va_end(args);
        const bool fits = length >= 0 && static_cast<size_t>(length) < size;
        if (fits)
            *this = CBinString(reinterpret_cast<unsigned char*>(work), static_cast<size_t>(length));
        WipeBytes(reinterpret_cast<unsigned char*>(work), size);
        free(work);
        if (fits)
            return;
        size = length >= 0 ? static_cast<size_t>(length) + 1 : 2 * size;
    }
}

CBinString& CBinString::Trim(unsigned char b)
{
    return StripBytes(b);
}

CBinString CBinString::SubStrEx(long pos, size_t n) const
{
    Check();
    if (pos < 0)
        pos += static_cast<long>(mLength);
    if (pos < 0)
        return CBinString();
    return SubStr(static_cast<size_t>(pos), n);
}

void CBinString::Insert(long pos, const CBinString& s)
{
    Check();
    const long length = static_cast<long>(mLength);
    if (pos < 0)
        pos += length + 1;
    const size_t added = s.Length();
    if (pos < 0 || pos > length || added == 0)
        return;
    CBinString keep;
    if (s.mBuffer == mBuffer)
        keep = s;
    const unsigned char* source = s.mBuffer == mBuffer ? keep.mData : s.mData;
    const size_t at = static_cast<size_t>(pos);
    const size_t old = mLength;
    if (!Resize(old + added))
        return;
    memmove(mData + at + added, mData + at, old - at);
    memcpy(mData + at, source, added);
    mLength = old + added;
}

void CBinString::Erase(size_t pos, size_t n)
{
    Check();
    const size_t length = mLength;
    if (n == 0 || pos > length || n > length - pos)
        return;
    if (!Resize(length))
        return;
    memmove(mData + pos, mData + pos + n, length - pos - n);
    SetLength(length - n);
}

bool CBinString::IsPrintable() const
{
    Check();
    return std::all_of(mData, mData + mLength, [](unsigned char c) { return c >= 0x20 && c <= 0x7F; });
}

CBinString CBinString::operator<<(unsigned k) const
{
    Check();
    CBinString result;
    if (mLength == 0)
        return result;
    unsigned char* p = result.SetLength(mLength);
    if (!p)
        return result;
    for (size_t i = 0; i < mLength; ++i)
    {
        const uint32_t pair = (uint32_t(mData[i]) << 8) | (i + 1 < mLength ? mData[i + 1] : 0u);
        p[i] = static_cast<unsigned char>((pair << (k % 32)) >> 8);
    }
    return result;
}

namespace
{
template <class Op> CBinString Bytewise(const CBinString& a, const CBinString& b, Op op)
{
    CBinString result;
    const size_t n = a.Length();
    if (n == 0 || n != b.Length())
        return result;
    const unsigned char* x = a;
    const unsigned char* y = b;
    if (unsigned char* p = result.SetLength(n))
    {
        for (size_t i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(op(x[i], y[i]));
    }
    return result;
}
} // namespace

CBinString CBinString::operator|(const CBinString& s) const
{
    return Bytewise(*this, s, [](unsigned x, unsigned y) { return x | y; });
}

CBinString CBinString::operator&(const CBinString& s) const
{
    return Bytewise(*this, s, [](unsigned x, unsigned y) { return x & y; });
}

CBinString CBinString::operator^(const CBinString& s) const
{
    return Bytewise(*this, s, [](unsigned x, unsigned y) { return x ^ y; });
}

#endif

// ---- Free conversions ----

namespace
{
CBinString BigEndian(uint64_t v, size_t bytes)
{
    unsigned char out[8];
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    return CBinString(out, bytes);
}

uint64_t FromBigEndian(const CBinString& s)
{
    uint64_t v = 0;
    const unsigned char* p = s;
    for (size_t i = 0; i < s.Length(); ++i)
        v = (v << 8) | p[i];
    return v;
}

#ifdef DV_BINSTRING_TEVRA
constexpr size_t kLongBytes = 8;
#else
constexpr size_t kLongBytes = 4;
#endif
} // namespace

CBinString UCharToBin(unsigned char v)
{
    return BigEndian(v, 1);
}

CBinString UShortToBin(unsigned short v)
{
    return BigEndian(v, 2);
}

#ifdef DV_BINSTRING_TEVRA
CBinString ULongToBin(uint64_t v)
#else
CBinString ULongToBin(uint32_t v)
#endif
{
    return BigEndian(v, kLongBytes);
}

bool BinToUCharOK(const CBinString& s)
{
    return s.Length() == 1;
}

bool BinToUShortOK(const CBinString& s)
{
    return s.Length() == 2;
}

bool BinToULongOK(const CBinString& s)
{
    return s.Length() == kLongBytes;
}

unsigned char BinToUChar(const CBinString& s, unsigned char d)
{
    return BinToUCharOK(s) ? static_cast<unsigned char>(FromBigEndian(s)) : d;
}

unsigned short BinToUShort(const CBinString& s, unsigned short d)
{
    return BinToUShortOK(s) ? static_cast<unsigned short>(FromBigEndian(s)) : d;
}

unsigned long BinToULong(const CBinString& s, unsigned long d)
{
    return BinToULongOK(s) ? static_cast<unsigned long>(FromBigEndian(s)) : d;
}

bool IsHexNibble(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexNibble(int c)
{
    if (c > 96)
        return c - 87;
    if (c > 64)
        return c - 55;
    return c - 48;
}

CBinString HexToBin(const CBinString& s)
{
    CBinString result;
    const size_t length = s.Length();
    if (length < 2)
        return result;
    unsigned char* out = result.SetLength(length / 2);
    if (!out)
        return result;
    const unsigned char* text = s;
    size_t done = 0;
    bool high = true;
    for (size_t i = 0; i < length; ++i)
    {
        if (text[i] == ' ')
            continue;
        const int nibble = HexNibble(text[i]);
        if (high)
        {
            out[done] = static_cast<unsigned char>(nibble * 16);
        }
        else
        {
            out[done] = static_cast<unsigned char>(out[done] + nibble);
            ++done;
        }
        high = !high;
    }
    if (done == 0)
        return CBinString();
    result.SetLength(done);
    return result;
}

CBinString BinToHex(const CBinString& s, const char* fmt, int perLine)
{
    CBinString result;
    if (!fmt)
        return result;
    const int width = snprintf(nullptr, 0, fmt, 255);
    if (width < 0)
        return result;
#ifdef DV_BINSTRING_TEVRA
    if (width > 15)
        AssertionFailed("nWidth <= 15");
#endif
    const size_t length = s.Length();
    const size_t breaks = perLine >= 1 ? (length + 1) / static_cast<size_t>(perLine) : 0;
    const size_t size = static_cast<size_t>(width) * length + 1 + breaks;
    char* out = reinterpret_cast<char*>(result.SetLength(size));
    if (!out)
        return CBinString();
    const unsigned char* bytes = s;
    size_t pos = 0;
    for (size_t i = 0; i < length && pos + 1 < size; ++i)
    {
        const int written = snprintf(out + pos, size - pos, fmt, bytes[i]);
        if (written < 0)
            break;
        pos += std::min<size_t>(static_cast<size_t>(written), size - pos - 1);
        if (perLine >= 1 && (i + 1) % static_cast<size_t>(perLine) == 0 && pos + 1 < size)
            out[pos++] = '\n';
    }
    result.SetLength(pos);
    return result;
}

#ifndef DV_BINSTRING_TEVRA
CBinString PinToBCD(const CBinString& pin)
{
    const size_t digits = pin.Length();
    if (digits > 15)
        return CBinString();
    CBinString block;
    unsigned char* out = block.SetLength(1 + (digits + 1) / 2);
    if (!out)
        return CBinString();
    out[0] = static_cast<unsigned char>(0x20 | digits);
    const unsigned char* text = pin;
    for (size_t i = 0; i < digits; ++i)
    {
        const unsigned nibble = text[i] & 0x0F;
        unsigned char& byte = out[1 + i / 2];
        byte = static_cast<unsigned char>(i % 2 == 0 ? (nibble << 4) | 0x0F : (byte & 0xF0) | nibble);
    }
    return block;
}
#endif

#ifdef DV_BINSTRING_TEVRA
} // namespace asn1_tevra
#endif
