// Shared by the schema tests: DER builders for certificates and the files that the openssl command
// line makes once per test program (certificates, requests, CMS signed and enveloped data).
#pragma once

#include "tests/Asn1Builders.h"
#include "tests/OpenSslShell.h"
#include "schemas/Asn1Schemas.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace asn1test
{

inline std::string OidText(const primitive& node)
{
    CBinString text;
    return node.mValue.IsAssigned() && OidToString(*node.mValue, text) ? Text(text) : "<none>";
}

// Content octets only, as a node's mValue holds them: 1.2.3 gives 2A 03. The DER builders take Oid
// instead, which includes tag and length.
inline CBinString OidValue(const char* text)
{
    CBinString out;
    StringToOid(text, out);
    return out;
}

// A certificate whose fields are given as complete TLVs (an empty version leaves [0] out).
struct CertParts
{
    // [0] around the INTEGER 2, which stands for v3: A0 03 02 01 02.
    CBinString version = T(0xA0, T(0x02, Bin("02")));
    CBinString serial = T(0x02, Bin("01 23"));
    CBinString issuer = NameDer("Issuer");
    CBinString subject = NameDer("Subject");
    CBinString extensions;
};

// Joins the fields in TBSCertificate order, then adds the outer algorithm and signature.
// Extensions must therefore arrive with their own [3] tag. The key and signature are fixed octets,
// so the result is for decoding and not for verifying.
inline CBinString CertDer(const CertParts& p)
{
    const CBinString tbs =
        T(0x30,
          Cat({p.version, p.serial, AlgorithmDer(), p.issuer,
               T(0x30, Cat({T(0x17, CBinString("260101000000Z")), T(0x18, CBinString("20360101000000Z"))})),
               p.subject, T(0x30, Cat({AlgorithmDer(), T(0x03, Bin("00 AA BB"))})), p.extensions}));
    return T(0x30, Cat({tbs, AlgorithmDer(), T(0x03, Bin("00 01 02 03"))}));
}

inline CBinString AttributeDer(const char* oid, const CBinString& value)
{
    return T(0x30, Cat({Oid(oid), value}));
}

// What openssl makes of an ASN1_generate_nconf description; empty when it fails.
inline CBinString GenerateDer(const std::string& config)
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/asn1-genconf-XXXXXX";
    if (!mkdtemp(pattern))
        return CBinString();
    const std::string dir = pattern;
    // The unnamed stream is destroyed at the end of this statement, so the file is closed before
    // openssl opens it.
    std::ofstream(dir + "/gen.cnf") << config;
    Shell("openssl asn1parse -genconf " + dir + "/gen.cnf -noout -out " + dir + "/gen.der");
    const CBinString der = ReadFile(dir + "/gen.der");
    Shell("rm -rf '" + dir + "'");
    return der;
}

// The structures openssl writes, made once per test program in a temporary folder. Keys are
// Ed25519 where the token library's copy must write the bytes back (no algorithm parameters, which
// that copy keeps as content octets only) and RSA or EC elsewhere.
class OpenSslFiles
{
  public:
    // The first call runs all the openssl commands and later calls share the files. The folder
    // goes when the static object is destroyed at program exit.
    static const OpenSslFiles& Get()
    {
        static const OpenSslFiles files;
        return files;
    }
    ~OpenSslFiles()
    {
        if (!mDir.empty())
            Shell("rm -rf '" + mDir + "'");
    }
    // False when the folder could not be made or when an expected output is absent or empty.
    bool Ok() const { return mOk; }
    std::string Path(const char* name) const { return mDir + "/" + name; }
    CBinString Read(const char* name) const { return ReadFile(Path(name)); }
    // openssl's own view of a file, as one line per field.
    std::string Run(const std::string& args) const { return Shell("cd '" + mDir + "' && openssl " + args); }

  private:
    // The commands depend on files written by earlier ones, so their order matters. No step stops
    // on failure, since a failure shows as a missing output in the check at the end.
    OpenSslFiles()
    {
        char pattern[] = "/tmp/asn1-schemas-XXXXXX";
        if (!mkdtemp(pattern))
            return;
        mDir = pattern;
        // The lines before [alt] form the default section, which -extfile reads; @alt and
        // dirName.1=dir point to the named sections below it.
        const char* ext = "basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment\n"
                          "extendedKeyUsage=clientAuth,emailProtection,1.3.6.1.4.1.311.20.2.2\n"
                          "subjectAltName=@alt\n"
                          "issuerAltName=URI:http://ca.example.org/\n"
                          "certificatePolicies=2.16.76.1.2.1.1,1.2.3.4\n"
                          "crlDistributionPoints=URI:http://ca.example.org/ca.crl\n"
                          "authorityInfoAccess=OCSP;URI:http://ocsp.example.org/,"
                          "caIssuers;URI:http://ca.example.org/ca.crt\n"
                          "subjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid,issuer\n"
                          "nsComment=\"Dunvale test certificate\"\n"
                          "[alt]\n"
                          "email.1=user@example.org\n"
                          "DNS.1=host.example.org\n"
                          "URI.1=https://example.org/user\n"
                          "IP.1=192.0.2.7\n"
                          "RID.1=1.2.3.4.5\n"
                          "otherName.1=1.3.6.1.4.1.311.20.2.3;UTF8:user@example.org\n"
                          "dirName.1=dir\n"
                          "[dir]\n"
                          "C=BR\n"
                          "O=Dunvale\n"
                          "CN=Directory Name\n";
        std::ofstream(Path("ext.cnf")) << ext;
        std::ofstream(Path("ca.cnf"))
            << "[ca]\ndefault_ca=ca_default\n[ca_default]\ndatabase=index.txt\ndefault_md=sha256\n"
               "default_crl_days=30\n";
        // The ca command needs its database to exist; an empty file is one without entries.
        std::ofstream(Path("index.txt")).flush();
        std::ofstream(Path("data.txt")) << "Dunvale signed content\n";
        // The single quotes are for the shell, because the names hold spaces. The + puts CN and
        // UID into one RDN, a SET of two attributes.
        const char* subject =
            "'/C=BR/ST=Sao Paulo/L=Sao Paulo/O=Dunvale/OU=Tests/OU=Schemas"
            "/CN=Many Extensions+UID=user1/serialNumber=12345678900/emailAddress=user@example.org'";
        Run("genpkey -algorithm ed25519 -out ed.pem");
        Run("genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out rsa.pem");
        Run("genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
        Run("req -new -key ed.pem -subj '/CN=Version One' -out v1.csr");
        Run("x509 -req -in v1.csr -key ed.pem -days 30 -set_serial 1 -outform DER -out v1.der");
        Run(std::string("req -new -key ed.pem -subj ") + subject + " -out ed-v3.csr");
        // The first octet of the serial number, 7F, has its top bit clear, so eight octets hold it
        // without a leading 00.
        Run("x509 -req -in ed-v3.csr -key ed.pem -days 30 -set_serial 0x7FEDCBA987654321 -extfile ext.cnf "
            "-outform DER -out ed-v3.der");
        Run(std::string("req -new -key rsa.pem -subj ") + subject + " -out rsa-v3.csr");
        Run("x509 -req -in rsa-v3.csr -key rsa.pem -days 30 -extfile ext.cnf -outform DER -out rsa-v3.der");
        Run("x509 -inform DER -in rsa-v3.der -out rsa-v3.pem");
        Run("req -x509 -key ec.pem -subj '/CN=Elliptic/O=Dunvale' -days 30 -outform DER -out ec.der");
        // A PSS signature carries its hash, mask function and salt length in the algorithm
        // parameters, so this certificate has structured parameters.
        Run("x509 -req -in v1.csr -key rsa.pem -days 30 -sigopt rsa_padding_mode:pss -outform DER -out "
            "pss.der");
        Run("req -new -key rsa.pem -subj '/CN=Request/O=Dunvale' -addext 'extendedKeyUsage=clientAuth' "
            "-addext 'subjectAltName=email:user@example.org' -outform DER -out req.der");
        Run("req -new -key ed.pem -subj '/CN=Bare Request' -outform DER -out req-bare.der");
        Run("cms -sign -binary -in data.txt -signer rsa-v3.pem -inkey rsa.pem -nodetach -outform DER -out "
            "signed.der");
        Run("req -x509 -key ec.pem -subj '/CN=Second Signer' -days 30 -out ec.pem.crt");
        // The message gets one SignerInfo for the RSA key and one for the EC key; -noattr leaves
        // the signed attributes out of both.
        Run("cms -sign -binary -in data.txt -signer rsa-v3.pem -inkey rsa.pem -signer ec.pem.crt -inkey "
            "ec.pem -noattr "
            "-md sha384 -outform DER -out signed-two.der");
        Run("cms -sign -binary -in data.txt -signer rsa-v3.pem -inkey rsa.pem -nocerts -outform DER -out "
            "signed-bare.der");
        // Revoking records the second signer in index.txt, and the list made next takes its entry
        // from there; the reverse order would give a list without entries.
        Run("ca -config ca.cnf -revoke ec.pem.crt -keyfile rsa.pem -cert rsa-v3.pem");
        Run("ca -config ca.cnf -gencrl -keyfile rsa.pem -cert rsa-v3.pem -out list.crl");
        Run("crl2pkcs7 -in list.crl -certfile rsa-v3.pem -outform DER -out crls.der");
        Run("cms -encrypt -in data.txt -aes256 -outform DER -out enveloped.der rsa-v3.pem");
        // Only final outputs are tested: a missing key or request shows up as a missing DER file.
        mOk = true;
        for (const char* f :
             {"v1.der", "ed-v3.der", "rsa-v3.der", "ec.der", "pss.der", "req.der", "req-bare.der",
              "signed.der", "signed-two.der", "signed-bare.der", "crls.der", "enveloped.der"})
            mOk = mOk && Read(f).Length() != 0;
    }

    std::string mDir;
    bool mOk = false;
};

} // namespace asn1test
