/*
 * Signs the renewal's term as a CMS SignedData, with a token key or a software key. signA3 and
 * signA1 each obtain the certificate bytes and hand signTerm a callback that makes the raw
 * signature. signTerm then does the common work: it has buildP7 make the signed attributes, gets
 * the bytes to sign, runs the callback, and assembles signer, certificate and signature. Failures
 * come back as text in the Outcome, and an empty text means signedData can be used. No state is
 * kept between calls.
 */
#include "RenewalSignature.h"

#include "Asn1.h"
#include "Configuration.h"
#include "Features.h"
#include "Log.h"
#include "P7Base.h"
#include "P7SignedData.h"
#include "P7SignerInfo.h"
#include "QCertificate.h"
#include "QDigitalID.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"
#include "schemas/Cades.h"
#include "schemas/X509Certificate.h"

#include <QVariant>

#include <exception>
#include <functional>

using namespace asn1_tevra;

namespace
{
// Object identifiers are held as dotted text and converted by StringToOid where they are used.
const char* const kSha1 = "1.3.14.3.2.26";
const char* const kSha256 = "2.16.840.1.101.3.4.2.1";
const char* const kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
const char* const kSignaturePolicyId = "1.2.840.113549.1.9.16.2.15";
const char* const kSpUri = "1.2.840.113549.1.9.16.5.1";
// ICP-Brasil AD-RB version 2.1 and the published digest of its policy document.
const char* const kAdRbPolicy = "2.16.76.1.7.1.1.2.1";
// SHA-256 digest in hex: 64 digits, so 32 bytes once decoded. It belongs to the policy identifier
// above and to the document's exact bytes, so moving to another policy version means changing
// identifier, digest and default address together.
const char* const kAdRbPolicyHash = "DD57C98A4313BC1398CE6543D3802458957CF716AE3294EC4D8C26251291E6C1";
const char* const kDefaultPolicyUri = "http://politicas.icpbrasil.gov.br/PA_AD_RB_v2_1.der";

// The text is built by the caller before the level is checked, so a costly message is paid for
// even when it is not written.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// Takes raw bytes so that the Base64 conversion happens only when debug logging is on.
void logBase64(const char* title, const QByteArray& bytes)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QString::fromLatin1(title) + QString::fromLatin1(bytes.toBase64());
}

// Parameters stay absent: the receiving side compares these identifiers as written.
void setAlgorithm(pkcs::AlgorithmIdentifier& algorithm, const char* oid)
{
    algorithm.algorithm.mValue = StringToOid(oid);
}

// Gives the attribute exactly one value. The bytes go in as they are, so the caller passes a value
// that is already DER encoded.
void setSingleValue(pkcs6::Attribute& attribute, const char* type, const CBinString& value)
{
    attribute.type.mValue = StringToOid(type);
    attribute.values.SetNumComponents(1);
    attribute.values.GetElement(0)->mValue = value;
}

// The length is passed explicitly because DER may contain zero bytes, and a string built from the
// pointer alone would stop at the first one.
CBinString bytesOf(const QByteArray& bytes)
{
    return CBinString(std::string(bytes.constData(), size_t(bytes.size())));
}

// Makes the signature over the bytes to sign; answers the text that ends the renewal, or empty.
using SignWith = std::function<QString(const std::string& bytesToSign, std::string* signature)>;

} // namespace

// Only the address follows the setting. The policy identifier and digest stay the constants above,
// so a configured address has to serve that same document for the digest to match.
QString RenewalSignature::policyUri()
{
    const QString configured = readSetting(QStringLiteral("Renewal/PolicyUri"));
    return configured.isEmpty() ? QString::fromLatin1(kDefaultPolicyUri) : configured;
}

// Failure is reported as a set with no components, never as an exception from the parsing or
// encoding below. signTerm relies on this and tests the count before it signs.
pkcs6::Attributes RenewalSignature::buildP7(const QByteArray& certificate)
{
    QCertificate loaded;
    const quint32 rv = loaded.open(certificate, 16);
    if (rv != 0)
    {
        logAt(LOG_ERROR, QStringLiteral("Error opening certificate (0x%1)").arg(rv, 0, 16));
        return pkcs6::Attributes();
    }
    try
    {
        const QByteArray der = loaded.data();
        const X509Certificate parsed(bytesOf(der));

        SIGNINGCERTIFICATEV2 signingCertificate;
        ESSCERTIDV2& id = signingCertificate.certs.essCertIdV2;
        setAlgorithm(id.hashAlgorithm, kSha1);
        id.certHash.mValue = bytesOf(loaded.digest(1));
        // AddElement returns the new entry inside the list, so filling this reference fills
        // signingCertificate itself.
        RFC2459::GeneralName& issuer = *id.issuerSerial.issuer.AddElement();
        issuer.directoryName = parsed.GetIssuer();
        // GeneralName is a choice between several forms; this flag marks the directory name as the
        // one taken.
        issuer.directoryName.mSelected = true;
        id.issuerSerial.serialNumber = parsed.GetSerialNumber();
        signingCertificate.policies.policyInformation.policyIdentifier.mValue =
            StringToOid(kSigningCertificateV2);

        SIGNATUREPOLICYID policy;
        policy.sigPolicyId.mValue = StringToOid(kAdRbPolicy);
        setAlgorithm(policy.sigPolicyHash.hashAlgorithm, kSha256);
        // The attribute carries the digest as raw bytes, hence the decoding from hex.
        policy.sigPolicyHash.hashValue.mValue = bytesOf(QByteArray::fromHex(kAdRbPolicyHash));
        SIGPOLICYQUALIFIERINFO& qualifier = policy.sigPolicyQualifiers.sigPolicyQualifierInfo;
        qualifier.sigPolicyQualifierId.mValue = StringToOid(kSpUri);
        // The qualifier is a single-byte string, so the address should be plain ASCII; toLatin1
        // cannot keep characters outside Latin-1.
        qualifier.sigQualifier.mValue = bytesOf(policyUri().toLatin1());

        // Both values are encoded before the set takes them: a failure leaves nothing half made.
        const CBinString signingCertificateDer = EncodeDer(signingCertificate);
        const CBinString policyDer = EncodeDer(policy);
        pkcs6::Attributes attributes;
        attributes.SetNumComponents(2);
        setSingleValue(*attributes.GetElement(0), kSigningCertificateV2, signingCertificateDer);
        setSingleValue(*attributes.GetElement(1), kSignaturePolicyId, policyDer);
        return attributes;
    }
    catch (const std::exception& e)
    {
        logAt(LOG_FATAL, QStringLiteral("Runtime Error: ") + QString::fromUtf8(e.what()));
    }
    return pkcs6::Attributes();
}

namespace
{

// Common to both kinds of key. signWith is called at most once, and not at all when the attributes
// could not be built.
RenewalSignature::Outcome signTerm(const QString& dataToSign, const QByteArray& certificate,
                                   const SignWith& signWith)
{
    RenewalSignature::Outcome outcome;
    const pkcs6::Attributes attributes = RenewalSignature::buildP7(certificate);
    if (attributes.GetNumComponents() == 0)
    {
        outcome.error = RenewalSignature::tr("It wasn't possible get the certificate, please try again.");
        return outcome;
    }
    // The term is signed as UTF-8, so a letter such as "ç" counts as the two bytes C3 A7.
    const std::string content = dataToSign.toUtf8().toStdString();
    const std::string certificateDer = certificate.toStdString();
    try
    {
        P7::P7Data data(content, false);
        P7::P7SignedData signedData(data);
        // The algorithm declared here must match what the callbacks produce. The token callback
        // uses CKM_SHA256_RSA_PKCS, which hashes the data itself, so it is given the bytes
        // unhashed.
        P7SignerInfo signer(P7SignerInfo::PKCS1_SHA256_RSA, signedData, attributes);
        std::string signature;
        outcome.error = signWith(signedData.GetDataToSign(signer), &signature);
        // The callback's text goes back unchanged, with signedData still empty.
        if (!outcome.ok())
            return outcome;
        // The signature has to be in the signer before the signer is added, and both signer and
        // certificate before the ContentInfo is taken.
        signer.SetSignature(certificateDer, signature);
        signedData.AddSignerInfo(signer);
        signedData.AddCertificate(certificateDer);
        outcome.signedData = signedData.GetContentInfo();
        logBase64("P7 Base 64", QByteArray::fromStdString(outcome.signedData));
    }
    catch (const std::exception& e)
    {
        logAt(LOG_ERROR, RenewalSignature::tr("Error: %1").arg(QString::fromUtf8(e.what())));
        // Cleared so that an Outcome with an error never carries a message as well.
        outcome.signedData.clear();
        outcome.error = RenewalSignature::tr("It was not possible to do the signature");
    }
    return outcome;
}

// For a signature that came back empty with no error code to show; both kinds of key use it.
QString signingFailed()
{
    logAt(LOG_ERROR, QStringLiteral("The signature is wrong "));
    return RenewalSignature::tr("An error occurred while signing. Please contact your RA.");
}

} // namespace

RenewalSignature::Outcome RenewalSignature::signA3(const QString& dataToSign, QPKCSManager* pkcsManager,
                                                   CK_SESSION_HANDLE session,
                                                   CK_OBJECT_HANDLE certificateHandle, Features* features)
{
    QVariant value;
    // The certificate is read from the token through its handle, so the handle must belong to this
    // session's token.
    const quint32 rv = pkcsManager->getAttributeValue(session, certificateHandle, CKA_VALUE, &value);
    if (rv != 0)
    {
        Outcome failed;
        failed.error = tr("It was not possible get the certificate value (0x%1).").arg(rv, 0, 16);
        return failed;
    }
    const QByteArray certificate = value.toByteArray();
    logBase64("Certificate Base64 A3: ", certificate);
    // The callback captures by reference, which holds because signTerm runs it before returning
    // and does not keep it.
    return signTerm(dataToSign, certificate,
                    [&](const std::string& bytesToSign, std::string* signature)
                    {
                        // The token may have changed since the digital ID was chosen.
                        const CK_OBJECT_HANDLE key =
                            pkcsManager->findCertificateKey(session, certificateHandle);
                        // Zero is the invalid handle in PKCS#11, so it stands for no key found.
                        if (key == 0)
                        {
                            logAt(LOG_ERROR, QStringLiteral("No private key for the chosen certificate."));
                            return tr("The token holds no private key for the digital ID you chose: the term "
                                      "cannot be signed with it.");
                        }
                        // Starts at zero so that an untouched value means no code was given. An
                        // empty signature with 0x101 yields a text ending in "(0x101)."; with zero
                        // it yields the general text.
                        quint32 rv = 0;
                        *signature = features->sign(key, bytesToSign, CKM_SHA256_RSA_PKCS, &rv);
                        logBase64("Signature base64: ", QByteArray::fromStdString(*signature));
                        if (!signature->empty())
                            return QString();
                        // The token's own answer, when it gave one.
                        return rv != 0 ? tr("Signing the term on the token failed (0x%1).").arg(rv, 0, 16)
                                       : signingFailed();
                    });
}

RenewalSignature::Outcome RenewalSignature::signA1(const QString& dataToSign, QDigitalID& digitalID)
{
    const QByteArray certificate = digitalID.certificate().data();
    // Checked before signing, so an empty certificate gets its own message and the key is not
    // used.
    if (certificate.isEmpty())
    {
        Outcome failed;
        failed.error = tr("It was not possible get the certificate value.");
        return failed;
    }
    logBase64("Certificate Base64 A1: ", certificate);
    return signTerm(dataToSign, certificate,
                    [&](const std::string& bytesToSign, std::string* signature)
                    {
                        // The bytes are copied out before the code is judged; signTerm ignores
                        // them when the returned text is not empty.
                        QByteArray made;
                        const quint32 code =
                            digitalID.signData(QByteArray::fromStdString(bytesToSign), &made);
                        *signature = made.toStdString();
                        return softwareSigningError(code, made);
                    });
}

// The code is judged first: a non-zero code is an error even if bytes were returned, and zero with
// no bytes is an error too. Code 26, if not the size case, is shown as "(0x1a)".
QString RenewalSignature::softwareSigningError(quint32 code, const QByteArray& signature)
{
    if (code == 0)
        return signature.isEmpty() ? signingFailed() : QString();
    if (code == ZEDKA_SIGNATURE_TOO_LONG)
        return tr("Error signing the data. The size of signature is invalid (0x%1). Please contact your RA.")
            .arg(code, 0, 16);
    return tr("Error signing the data. Crypto Api error (0x%1).").arg(code, 0, 16);
}
