// Length-counted byte string with shared, copy-on-write storage.
//
// Compiled twice from this one source: plainly for the token library (global
// namespace), and with DV_BINSTRING_TEVRA defined for the desktop program's
// ASN.1 library (namespace asn1_tevra). The desktop copy keeps no wipe of freed
// memory, checks its buffer pointer on every operation, converts to and from
// std::string, uses 8-byte big-endian long numbers, has a blank-stripping
// Trim() and lacks the bitwise, shift and editing operations.
#if defined(DV_BINSTRING_TEVRA) ? !defined(DV_BINSTRING_TEVRA_H) : !defined(DV_BINSTRING_H)
#ifdef DV_BINSTRING_TEVRA
#define DV_BINSTRING_TEVRA_H
#else
#define DV_BINSTRING_H
#endif

#include <cstddef>
#include <cstdint>
#ifdef DV_BINSTRING_TEVRA
#include <string>
#endif

#ifdef DV_BINSTRING_TEVRA
namespace asn1_tevra
{
// Marker a destroyed string leaves in its buffer pointer; any later use stops the program.
extern void* const InvalidPointerValue;
#endif

class CBinString
{
  public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    CBinString();
    CBinString(const unsigned char* p, size_t n);
    CBinString(const char* text);
    CBinString(const CBinString& other);
    ~CBinString();
    CBinString& operator=(const CBinString& other);

    void Clear();
    size_t Length() const;
    // True only when the string has no buffer; a string cut to length 0 keeps its buffer.
    bool IsEmpty() const;
    // Never null: a string without buffer points at a static zero byte.
    operator unsigned char const*() const;
    // Makes the string private and zero-terminates it behind the counted bytes.
    const char* c_str();

    // All three leave the string empty (no buffer) when memory runs out.
    bool Allocate(size_t n);
    bool Resize(size_t n);
    // Bytes gained by growing are undefined until written; null when memory runs out.
    unsigned char* SetLength(size_t n);

    CBinString& operator+=(const CBinString& s);
    CBinString operator+(const CBinString& s) const;
    bool operator==(const CBinString& s) const;
    bool operator!=(const CBinString& s) const;

    void Wipe(size_t n, unsigned char b);
    void Pad(size_t n, unsigned char b);
    void CopyInto(unsigned char* dst, size_t n, unsigned char fill) const;
    // Views sharing the block: nothing is copied.
    CBinString SubStr(size_t pos, size_t n = npos) const;
    bool BeginsWith(const CBinString& s) const;
    // Compares as C text: each side up to its first zero byte.
    bool Contains(const CBinString& s) const;
    CBinString Reverse() const;
    // Replaces the contents with the formatted text (no terminating zero counted).
    void sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef DV_BINSTRING_TEVRA
    CBinString(const std::string& s);
    operator std::string() const;
    // Strips leading and trailing blanks, in place (the result is a view).
    CBinString& Trim();
#else
    // Strips leading and trailing bytes equal to b, in place (the result is a view).
    CBinString& Trim(unsigned char b);
    CBinString SubStrEx(long pos, size_t n = npos) const;
    // Negative positions count from the end: -1 appends.
    void Insert(long pos, const CBinString& s);
    void Erase(size_t pos, size_t n);
    bool IsPrintable() const;
    CBinString operator<<(unsigned k) const;
    CBinString operator|(const CBinString& s) const;
    CBinString operator&(const CBinString& s) const;
    CBinString operator^(const CBinString& s) const;
#endif

    // Diagnostics: storage bytes of the block (0 without buffer) and its share count.
    size_t Capacity() const;
    long RefCount() const;

    // Test seams, cheap enough to keep in every build: an allocation may be made to
    // fail, and every block about to be freed is shown (after its wipe) to an observer.
    struct TestHooks
    {
        static bool (*failAllocation)(size_t storageBytes);
        static void (*releaseObserver)(const unsigned char* storage, size_t capacity);
    };

  private:
    struct Block;

    void Check() const;
    CBinString& StripBytes(unsigned char b);
    void Detach();
    bool Reallocate(size_t capacity);
    static Block* NewBlock(size_t capacity);
    static void FreeBlock(Block* block);
    static unsigned char* Storage(Block* block);

    Block* mBuffer;
    unsigned char* mData;
    uint64_t mLength;
};

CBinString UCharToBin(unsigned char v);
CBinString UShortToBin(unsigned short v);
bool BinToUCharOK(const CBinString& s);
bool BinToUShortOK(const CBinString& s);
bool BinToULongOK(const CBinString& s);
unsigned char BinToUChar(const CBinString& s, unsigned char d);
unsigned short BinToUShort(const CBinString& s, unsigned short d);
unsigned long BinToULong(const CBinString& s, unsigned long d);
#ifdef DV_BINSTRING_TEVRA
// 8 bytes, most significant first.
CBinString ULongToBin(uint64_t v);
#else
// 4 bytes, most significant first.
CBinString ULongToBin(uint32_t v);
// PIN block: 0x20|n, then the digits two per byte, odd count padded with F.
// Empty (no buffer) for more than 15 digits, which the control nibble cannot carry.
CBinString PinToBCD(const CBinString& pin);
#endif

// Blanks are skipped; a final unpaired nibble is dropped; no digit check.
CBinString HexToBin(const CBinString& s);
// perLine < 1: no line breaks.
CBinString BinToHex(const CBinString& s, const char* fmt = "%.2X", int perLine = -1);
bool IsHexNibble(int c);
int HexNibble(int c);

#ifdef DV_BINSTRING_TEVRA
} // namespace asn1_tevra
#endif

#endif
