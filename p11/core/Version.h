// A version as PKCS#11 reports it.
#pragma once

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
