// The renewal's proof of possession: the server's term signed as a CMS SignedData whose
// signer carries the signing-certificate-v2 and AD-RB signature-policy attributes, with
// the key on a token or with the key of a PKCS#12 digital ID. No widget here: the renewal
// controller shows the error texts and sends the result.
#pragma once

#include "pkcs11.h"
#include "schemas/Pkcs6.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <string>

class Features;
class QDigitalID;
class QPKCSManager;

class RenewalSignature
{
    Q_DECLARE_TR_FUNCTIONS(Renewal)

  public:
    // Either the DER of the ContentInfo or the text that ends the renewal.
    struct Outcome
    {
        std::string signedData;
        QString error;
        bool ok() const { return error.isEmpty(); }
    };

    // The policy document's address: the setting "Renewal/PolicyUri", else the publisher's.
    static QString policyUri();

    // The signing-certificate-v2 and signature-policy attributes for the signer's
    // certificate; all or nothing, so a term never goes out without its policy.
    static asn1_tevra::pkcs6::Attributes buildP7(const QByteArray& certificate);

    // The key of the token certificate signs on the token, through the worker's session.
    static Outcome signA3(const QString& dataToSign, QPKCSManager* pkcsManager, CK_SESSION_HANDLE session,
                          CK_OBJECT_HANDLE certificateHandle, Features* features);
    // The digital ID's key signs in software.
    static Outcome signA1(const QString& dataToSign, QDigitalID& digitalID);

    // The text for a software signature's result; empty when it can be used.
    static QString softwareSigningError(quint32 code, const QByteArray& signature);
};
