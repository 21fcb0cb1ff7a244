// NSS's module list file: sections of key=value lines, each ended by an empty line.
// Bytes in, bytes out: no encoding conversion.
#pragma once

#include <QByteArray>
#include <QList>
#include <map>

// Byte-wise order after lower-casing letters; a prefix sorts first.
bool NoCaseLess(const QByteArray& a, const QByteArray& b);

// `text` without the leading and trailing characters that occur in `set`.
QByteArray TrimString(const QByteArray& text, const char* set);

struct NoCaseLessOrder
{
    bool operator()(const QByteArray& a, const QByteArray& b) const { return NoCaseLess(a, b); }
};

class Pkcs11TxtSection
{
  public:
    using Entries = std::map<QByteArray, QByteArray, NoCaseLessOrder>;

    bool Find(const QByteArray& key, QByteArray& value) const;
    // A key differing only in case replaces the value and keeps the first key text.
    void Set(const QByteArray& key, const QByteArray& value);

    const Entries& entries() const { return map; }
    bool isEmpty() const { return map.empty(); }

  private:
    Entries map;
};

using Pkcs11TxtSections = QList<Pkcs11TxtSection>;

bool ReadPkcs11Txt(const QByteArray& path, Pkcs11TxtSections& sections);
// Writes a new file beside `path` and renames it over `path`: a failure leaves the
// old file as it was.
bool WritePkcs11Txt(const QByteArray& path, const Pkcs11TxtSections& sections);
