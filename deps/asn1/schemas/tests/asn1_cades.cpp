// The ESS and CAdES signed attributes against what openssl generates from the same description.
#include "SchemaTestSupport.h"

#include <cstring>
#include <utility>

namespace
{

using namespace asn1test;

const char* kSha256 = "2.16.840.1.101.3.4.2.1";
const char* kPolicy = "2.16.76.1.7.1.1.2.1";
const char* kPolicyUri = "http://politicas.icpbrasil.gov.br/PA_AD_RB_v2_1.der";
// 64 hexadecimal digits, the 32 octets of a SHA-256 digest.
const char* kHash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The description with the values above in place of $HASH, $SHA256, $POLICY and $URI.
CBinString Generate(std::string config)
{
    // The loop below replaces the first match and searches again from the start. It ends because
    // no value contains a placeholder; a value with its own placeholder in it would loop for ever.
    const std::pair<const char*, const char*> values[] = {
        {"$HASH", kHash}, {"$SHA256", kSha256}, {"$POLICY", kPolicy}, {"$URI", kPolicyUri}};
    for (const auto& v : values)
        for (size_t at = config.find(v.first); at != std::string::npos; at = config.find(v.first))
            config.replace(at, std::strlen(v.first), v.second);
    return GenerateDer(config);
}

// Only the identifier is set: the parameters stay out, as [sha256] in the descriptions has no
// member but oid.
void SetSha256(pkcs::AlgorithmIdentifier& algorithm)
{
    algorithm.algorithm.mValue = OidValue(kSha256);
}

TEST(COPY_SUITE(SchemaCades), SigningCertificateV2HasOneFixedLayout)
{
    // The issuer is one GeneralName, [4] around a Name; the tag is explicit because Name is a
    // CHOICE.
    const CBinString expected = Generate(R"(asn1=SEQUENCE:scv2
[scv2]
certs=SEQUENCE:certs
policies=SEQUENCE:policies
[certs]
id=SEQUENCE:essid
[essid]
alg=SEQUENCE:sha256
hash=FORMAT:HEX,OCTETSTRING:$HASH
is=SEQUENCE:issuerserial
[sha256]
oid=OID:$SHA256
[issuerserial]
gns=SEQUENCE:gns
serial=INTEGER:0x0123
[gns]
dn=EXPLICIT:4,SEQUENCE:name
[name]
rdn=SET:rdn
[rdn]
atv=SEQUENCE:atv
[atv]
type=OID:2.5.4.3
value=PRINTABLESTRING:Issuer
[policies]
p=SEQUENCE:policy
[policy]
id=OID:$POLICY
)");
    // Without a result from openssl there is nothing to compare with, so the test is skipped and
    // not failed.
    if (expected.Length() == 0)
        GTEST_SKIP() << "openssl did not generate the attribute";

    // Filled as the renewal does: the issuer name of the signer's certificate as the one
    // directory name, its serial number, the hash always with its algorithm (SHA-256 included).
    pkcs6::Certificate cert;
    // The default CertParts carry the same issuer and serial number, 0x0123, as the description.
    ASSERT_TRUE(Decode(CertDer(CertParts()), cert));
    RFC2459::GeneralNames issuer;
    RFC2459::GeneralName& name = *issuer.AddElement();
    name.directoryName = cert.tbsCertificate.issuer;
    // GeneralName is a CHOICE, so the alternative to write is marked.
    name.directoryName.mSelected = true;

    SIGNINGCERTIFICATEV2 attribute;
    // certs and policies each hold one plain member rather than a list, so there is no AddElement
    // here.
    ESSCERTIDV2& id = attribute.certs.essCertIdV2;
    SetSha256(id.hashAlgorithm);
    id.certHash.mValue = Bin(kHash);
    id.issuerSerial.issuer = issuer;
    id.issuerSerial.serialNumber = cert.tbsCertificate.serialNumber;
    attribute.policies.policyInformation.policyIdentifier.mValue = OidValue(kPolicy);
    EXPECT_EQ(Hex(expected), EncodeHex(attribute));

    // Nothing is optional: without the policy the attribute cannot be written.
    attribute.policies.policyInformation.policyIdentifier.mValue.Zap();
    EXPECT_EQ("<failed>", EncodeHex(attribute));
}

TEST(COPY_SUITE(SchemaCades), SignaturePolicyIdHasOneQualifier)
{
    const CBinString expected = Generate(R"(asn1=SEQUENCE:spid
[spid]
id=OID:$POLICY
hash=SEQUENCE:hash
qualifiers=SEQUENCE:qualifiers
[hash]
alg=SEQUENCE:sha256
value=FORMAT:HEX,OCTETSTRING:$HASH
[sha256]
oid=OID:$SHA256
[qualifiers]
q=SEQUENCE:qualifier
[qualifier]
id=OID:1.2.840.113549.1.9.16.5.1
uri=IA5STRING:$URI
)");
    if (expected.Length() == 0)
        GTEST_SKIP() << "openssl did not generate the attribute";

    SIGNATUREPOLICYID policy;
    policy.sigPolicyId.mValue = OidValue(kPolicy);
    SetSha256(policy.sigPolicyHash.hashAlgorithm);
    policy.sigPolicyHash.hashValue.mValue = Bin(kHash);
    SIGPOLICYQUALIFIERINFO& qualifier = policy.sigPolicyQualifiers.sigPolicyQualifierInfo;
    // The qualifier type for a policy URI, so the value is an IA5String.
    qualifier.sigPolicyQualifierId.mValue = OidValue("1.2.840.113549.1.9.16.5.1");
    qualifier.sigQualifier.mValue = CBinString(kPolicyUri);
    EXPECT_EQ(Hex(expected), EncodeHex(policy));

    // The URI must also come back out of openssl's own encoding, as content octets without the
    // IA5String tag.
    SIGNATUREPOLICYID back;
    ASSERT_TRUE(Decode(expected, back));
    EXPECT_EQ(kPolicyUri, Text(*back.sigPolicyQualifiers.sigPolicyQualifierInfo.sigQualifier.mValue));
}

} // namespace
