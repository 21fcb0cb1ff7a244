// Value builders that turn stored values into PKCS#11 structures.
#ifndef DUNVALE_INFO_H
#define DUNVALE_INFO_H

#include "BinString.h"
#include "pkcs11.h"

class CVersion
{
  public:
    CVersion() = default;
    CVersion(CK_BYTE major, CK_BYTE minor) : m_major(major), m_minor(minor) {}
    CK_VERSION VERSION() const { return CK_VERSION{m_major, m_minor}; }

  private:
    CK_BYTE m_major = 0;
    CK_BYTE m_minor = 0;
};

class CInfo
{
  public:
    CInfo();
    // The texts blank-padded or cut to 32 bytes, flags 0.
    CK_INFO INFO() const;

    CVersion cryptokiVersion;
    CBinString manufacturer;
    CBinString libraryDescription;
    CVersion libraryVersion;
};

class CSlotInfo
{
  public:
    // The description blank-padded or cut to 64 bytes, the manufacturer to 32.
    CK_SLOT_INFO SLOT_INFO() const;

    CBinString description;
    CBinString manufacturer;
    CK_FLAGS flags = 0;
    CVersion hardwareVersion;
    CVersion firmwareVersion;
};

#endif
