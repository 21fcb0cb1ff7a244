// What the PKCS#15 application tests share: the application's view of an emulated PKCS#15 card
// image checked against the description the image was built from.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "AuthenticationObjectEntry.h"
#include "EFDF.h"
#include "Entry.h"
#include "P15Application.h"
#include "cardemu/DerBytes.h"
#include "cardemu/Pkcs15Image.h"

namespace p15apptest
{
using CardEmu::Bytes;
namespace Pkcs15 = CardEmu::Pkcs15;

// The copy is sized by Length() rather than by a terminator, so zero bytes inside the value
// survive, and an empty value gives an empty vector.
inline Bytes BytesOf(const CBinString& s)
{
    const unsigned char* p = s;
    return Bytes(p, p + s.Length());
}

// Goes through BytesOf, so a label carrying an extra trailing 00 compares unequal to the described
// text instead of being cut off at it.
inline std::string Text(const CBinString& s)
{
    const Bytes b = BytesOf(s);
    return std::string(b.begin(), b.end());
}

// A failed ASSERT here leaves only this helper. The calling loop goes on with its next entry, and
// the SCOPED_TRACE set there tells which entry the failure belongs to.
inline void ExpectPath(const CEntry& entry, const Pkcs15::Placement& value)
{
    const TarskCard::BlockPath& path = entry.GetPath();
    // The value has to be named by one file id alone. The check is fatal because fids[0] means
    // nothing for an empty path.
    ASSERT_EQ(path.count, 1u);
    EXPECT_EQ(path.fids[0], value.fid);
    EXPECT_EQ(path.offset, value.offset);
    EXPECT_EQ(path.length, value.length);
}

// Loads the six directory files and lists their entries against the image's description
// (keys and certificates in the first directories, every PIN in the AODF).
inline void ExpectImageEntries(CP15Application& app, const Pkcs15::Pkcs15Card& card)
{
    const Pkcs15::Description& d = card.Describe();
    CEFDF* const directories[] = {app.GetPrivateKeysDF(), app.GetPublicKeysDF(),
                                  app.GetSecretKeysDF(),  app.GetCertificatesDF(),
                                  app.GetDataObjectsDF(), app.GetAuthenticationObjectsDF()};
    // All six directories must load before any entry is looked at. A failure ends this function
    // but not the test that called it, so a caller with further steps has to check
    // HasFatalFailure() itself.
    for (CEFDF* directory : directories)
        ASSERT_TRUE(app.LoadDirectory(directory));

    CEFDF* prkdf = app.GetPrivateKeysDF();
    CEFDF* pukdf = app.GetPublicKeysDF();
    // Each described key needs one entry in both directories, at the same index. The counts are
    // asserted first because the loop below indexes both directories by the description's size.
    ASSERT_EQ(prkdf->NumEntries(), d.keys.size());
    ASSERT_EQ(pukdf->NumEntries(), d.keys.size());
    for (unsigned i = 0; i < d.keys.size(); ++i)
    {
        SCOPED_TRACE("key " + std::to_string(i));
        const CEntry* prk = prkdf->GetEntryAtIndex(i);
        const CEntry* puk = pukdf->GetEntryAtIndex(i);
        EXPECT_EQ(Text(prk->GetLabel()), d.keys[i].label);
        EXPECT_EQ(prk->GetKeyReference(), d.keys[i].keyReference);
        // The expected id is wrapped by Der::OctetString, so the entry is held to the encoded form
        // and not the bare bytes: an id of 45 is compared as 04 01 45.
        EXPECT_EQ(BytesOf(prk->GetID()), CardEmu::Der::OctetString(d.keys[i].id));
        EXPECT_EQ(puk->GetKeyReference(), d.keys[i].keyReference);
        // Only the public entry has its path compared. For the private entry the label, key
        // reference and id are what is checked.
        ExpectPath(*puk, card.PublicKeyValue(i));
    }

    // Secret keys are compared by number only, so a wrong label or reference in one of them would
    // not show up here.
    EXPECT_EQ(app.GetSecretKeysDF()->NumEntries(), d.secretKeyEntries.size());

    CEFDF* cdf = app.GetCertificatesDF();
    ASSERT_EQ(cdf->NumEntries(), d.certificates.size());
    for (unsigned i = 0; i < d.certificates.size(); ++i)
    {
        SCOPED_TRACE("certificate " + std::to_string(i));
        // The directory hands out the general entry type. The cast gives null for an entry of
        // another class, and the assertion stops before it is used.
        const auto* cert = dynamic_cast<const CCertEntry*>(cdf->GetEntryAtIndex(i));
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(Text(cert->GetLabel()), d.certificates[i].label);
        // Subject and serial number are expected as they stand in the certificate itself, which
        // ties the directory entry to the certificate it points at.
        const auto fields = CardEmu::Der::ReadCertificate(d.certificates[i].der);
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(BytesOf(cert->GetSubject()), fields->subject);
        EXPECT_EQ(BytesOf(cert->GetSerialNumber()), fields->serialNumber);
        ExpectPath(*cert, card.CertificateValue(i));
    }

    CEFDF* dodf = app.GetDataObjectsDF();
    ASSERT_EQ(dodf->NumEntries(), d.dataObjects.size());
    for (unsigned i = 0; i < d.dataObjects.size(); ++i)
    {
        SCOPED_TRACE("data object " + std::to_string(i));
        EXPECT_EQ(Text(dodf->GetEntryAtIndex(i)->GetLabel()), d.dataObjects[i].label);
        ExpectPath(*dodf->GetEntryAtIndex(i), card.DataObjectValue(i));
    }

    CEFAuthenticationObjectsDF* aodf = app.GetAuthenticationObjectsDF();
    ASSERT_EQ(aodf->NumEntries(), d.pins.size());
    for (unsigned i = 0; i < d.pins.size(); ++i)
    {
        SCOPED_TRACE(d.pins[i].label);
        const CAuthenticationObjectEntry* pin = aodf->GetAuthenticationEntry(i);
        ASSERT_NE(pin, nullptr);
        EXPECT_TRUE(pin->IsPin());
        EXPECT_EQ(Text(pin->GetLabel()), d.pins[i].label);
        EXPECT_EQ(pin->GetKeyReference(), d.pins[i].reference);
        // Exactly one of the two roles must be reported: a PIN described with so set expects true
        // here and false from IsUserPin, any other PIN the reverse.
        EXPECT_EQ(pin->IsSoPin(), d.pins[i].so);
        EXPECT_EQ(pin->IsUserPin(), !d.pins[i].so);
        EXPECT_EQ(pin->MinPinLen(), d.pins[i].minLength);
    }
}
} // namespace p15apptest
