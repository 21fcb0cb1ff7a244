// Certificates issued for certification requests, and signed terms checked.
#include "EnrolServerTestSupport.h"
#include "OpenSslFixtures.h"

#include <openssl/cms.h>
#include <openssl/pkcs12.h>

// Own names: this file shares a translation unit with others in unity builds.
namespace enrolserver_pki_test
{

namespace
{
const QString demo = QStringLiteral("demo123");

// Puts the OpenSSL free function into the pointer's type, so the unique_ptr needs no function
// pointer of its own and the object is still freed when a failed ASSERT leaves the test early.
template <typename T, void (*Free)(T*)> struct Deleter
{
    void operator()(T* value) const { Free(value); }
};
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Takes both encodings found in the server's chain: bytes that open with the PEM marker go to the
// PEM reader, others are parsed as DER. Empty or unreadable input gives an empty pointer, which a
// test can assert on.
X509Ptr certificateFrom(const QByteArray& bytes)
{
    if (bytes.startsWith("-----BEGIN"))
    {
        BIO* bio = BIO_new_mem_buf(bytes.constData(), bytes.size());
        X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        return certificate;
    }
    // d2i_X509 moves the pointer it is given past what it read, so it gets a separate cursor.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.constData());
    return X509Ptr(d2i_X509(nullptr, &cursor, bytes.size()));
}

// With a null output pointer i2d_X509_REQ allocates the buffer itself, so the bytes are copied out
// before it is freed.
QByteArray derOf(X509_REQ* request)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request, &der);
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes;
}

// Gives the extension's inner DER without its OID and critical flag, so that a certificate's
// extension can be compared byte for byte with the one requested. An absent extension gives an
// empty array.
QByteArray extensionDer(X509* certificate, int nid)
{
    const int at = X509_get_ext_by_NID(certificate, nid, -1);
    if (at < 0)
        return QByteArray();
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

// An RSA request with a subject and e-mail and UPN alternative names, signed with digest.
ReqPtr makeRequest(EVP_PKEY* key, const EVP_MD* digest)
{
    ReqPtr request(X509_REQ_new());
    NamePtr subject = makeName({{"C", "BR"}, {"O", "Test RA"}, {"CN", "Ana Souza:7"}, {"OU", "Test Unit"}});
    X509_REQ_set_subject_name(request.get(), subject.get());
    X509_REQ_set_pubkey(request.get(), key);
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    X509V3_CTX context;
    X509V3_set_ctx(&context, nullptr, nullptr, request.get(), nullptr, 0);
    // The otherName syntax is OID;type:value, so the UPN is stored as a UTF8String beside the
    // e-mail address.
    X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name,
                                                "email:ana@example.org,otherName:msUPN;UTF8:ana@corp.test");
    sk_X509_EXTENSION_push(extensions, names);
    X509_REQ_add_extensions(request.get(), extensions);
    // The request holds its own encoding of the extensions by now, so the stack and its member are
    // freed here.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    // Signing comes last: the signature covers the subject, the key and the extensions, and a
    // later change to them would make it invalid.
    X509_REQ_sign(request.get(), key, digest);
    return request;
}

// The request travels as Base64 text, so fromLatin1 loses nothing. The three token fields are
// sent, but empty.
Fields importFields(const QByteArray& pkcs10)
{
    return {{QStringLiteral("pkcs10"), QString::fromLatin1(pkcs10)},
            {QStringLiteral("tokenSerial"), QString()},
            {QStringLiteral("tokenModel"), QString()},
            {QStringLiteral("tokenManufacturer"), QString()}};
}

TEST_F(EnrolServerTest, ImportedRequestGetsAClientCertificateUnderTheIssuingChain)
{
    ASSERT_TRUE(startServer());
    PKeyPtr key(EVP_RSA_gen(2048));
    const X509Ptr issuing =
        certificateFrom(fileContents(QStringLiteral(ENROLSERVER_CA_DIR "/chain-issuing.crt")));
    const X509Ptr root = certificateFrom(fileContents(QStringLiteral(ENROLSERVER_CA_DIR "/chain-root.crt")));
    ASSERT_TRUE(key && issuing && root);
    // Requests signed with either digest must be accepted. The digest is not carried over: the
    // certificate is expected to be signed with SHA-256 in both passes.
    for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256()})
    {
        SCOPED_TRACE(EVP_MD_get0_name(digest));
        ReqPtr pkcs10 = makeRequest(key.get(), digest);
        const HttpReply reply =
            post(server.url(), request(QStringLiteral("ImportPKCS10"), "12-3456-7890", demo,
                                       importFields(derOf(pkcs10.get()).toBase64())));
        ASSERT_EQ(reply.status, 200);
        ASSERT_TRUE(codeOf(reply.body).isEmpty()) << reply.body.constData();
        const QDomNodeList children =
            parsed(reply.body).elementsByTagName(QStringLiteral("certificateChain")).item(0).childNodes();
        // The count is checked before the map is filled, because two children of the same type
        // would overwrite each other there without a trace.
        ASSERT_EQ(children.size(), 3);
        QMap<QString, QByteArray> chain;
        for (int i = 0; i < children.size(); ++i)
            chain[children.item(i).toElement().attribute(QStringLiteral("type"))] =
                QByteArray::fromBase64(children.item(i).toElement().text().toLatin1());
        // The CA certificates as PEM text, the user's as DER.
        EXPECT_EQ(chain.value(QStringLiteral("caCert")), pemOf(issuing.get()));
        EXPECT_EQ(chain.value(QStringLiteral("rootCaCert")), pemOf(root.get()));
        ASSERT_FALSE(chain.value(QStringLiteral("endUser")).startsWith("-----"));
        X509Ptr user = certificateFrom(chain.value(QStringLiteral("endUser")));
        ASSERT_TRUE(user);

        StorePtr store(X509_STORE_new());
        // The store takes a reference of its own, so the temporary certificate may go at the end
        // of the statement.
        X509_STORE_add_cert(store.get(), certificateFrom(chain.value(QStringLiteral("rootCaCert"))).get());
        // The root alone goes into the store; the issuing certificate is offered as an untrusted
        // helper. Verification therefore has to build the path user, issuing, root by itself.
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        X509Ptr ca = certificateFrom(chain.value(QStringLiteral("caCert")));
        sk_X509_push(untrusted, ca.get());
        StoreCtxPtr context(X509_STORE_CTX_new());
        X509_STORE_CTX_init(context.get(), store.get(), user.get(), untrusted);
        EXPECT_EQ(X509_verify_cert(context.get()), 1)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
        // Frees the stack but not the certificate in it, which still belongs to ca;
        // sk_X509_pop_free would free it twice.
        sk_X509_free(untrusted);

        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(user.get()), X509_REQ_get_subject_name(pkcs10.get())),
                  0);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(user.get()), key.get()), 1);
        // makeRequest puts a single extension into the request, so index 0 is the alternative
        // name. Equal DER shows that e-mail and UPN were both taken over as requested.
        STACK_OF(X509_EXTENSION)* requested = X509_REQ_get_extensions(pkcs10.get());
        const ASN1_OCTET_STRING* names = X509_EXTENSION_get_data(sk_X509_EXTENSION_value(requested, 0));
        EXPECT_EQ(extensionDer(user.get(), NID_subject_alt_name),
                  QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(names)),
                             ASN1_STRING_length(names)));
        sk_X509_EXTENSION_pop_free(requested, X509_EXTENSION_free);
        EXPECT_EQ(X509_check_ca(user.get()), 0);
        // For a certificate without the extension OpenSSL answers UINT32_MAX, which would satisfy
        // both EXPECT_NE checks; the server bit that must be 0 catches that case.
        const uint32_t usage = X509_get_extended_key_usage(user.get());
        EXPECT_EQ(usage & XKU_SSL_SERVER, 0u);
        EXPECT_NE(usage & XKU_SSL_CLIENT, 0u);
        EXPECT_NE(usage & XKU_SMIME, 0u);
        EXPECT_EQ(X509_get_signature_nid(user.get()), NID_sha256WithRSAEncryption);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(user.get());
        // The length counts the number's bytes without leading zeros, so a range is checked and
        // not one fixed size.
        EXPECT_GE(ASN1_STRING_length(serial), 15);
        EXPECT_LE(ASN1_STRING_length(serial), 17);
        const int days = [&]
        {
            int d = 0, s = 0;
            // The difference comes as whole days plus leftover seconds, and the seconds are
            // dropped: 365 days and ten minutes still count as 365.
            ASN1_TIME_diff(&d, &s, X509_get0_notBefore(user.get()), X509_get0_notAfter(user.get()));
            return d;
        }();
        EXPECT_EQ(days, 365);

        // One changed byte in the signed part: the request no longer verifies.
        QByteArray changed = derOf(pkcs10.get());
        // The organisational unit set by makeRequest stands in the DER as plain text. Replacing
        // its T by a B keeps the length, so the structure still parses and just the signature
        // fails. A missing text would give -1 and stop at the ASSERT.
        const int at = changed.indexOf("Test Unit");
        ASSERT_GT(at, 0);
        changed[at] = 'B';
        const HttpReply refused = post(server.url(), request(QStringLiteral("ImportPKCS10"), "12-3456-7890",
                                                             demo, importFields(changed.toBase64())));
        EXPECT_EQ(codeOf(refused.body),
                  (QStringList{QStringLiteral("00019"), QStringLiteral("Invalid request")}));
    }
}

TEST_F(EnrolServerTest, ImportRefusesRequestsThatAreNotRsaWithShaOneOrTwo)
{
    ASSERT_TRUE(startServer());
    PKeyPtr ec = makeKey();
    PKeyPtr rsa(EVP_RSA_gen(2048));
    // The table borrows the raw keys; ec and rsa above own them for the whole loop. Each case
    // departs in one respect, an EC key with SHA-256 or an RSA key with SHA-512, so a refusal has
    // one cause.
    struct
    {
        const char* name;
        EVP_PKEY* key;
        const EVP_MD* digest;
    } const cases[] = {{"EC key", ec.get(), EVP_sha256()}, {"SHA-512", rsa.get(), EVP_sha512()}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReqPtr pkcs10 = makeRequest(c.key, c.digest);
        const HttpReply reply =
            post(server.url(), request(QStringLiteral("ImportPKCS10"), "12-3456-7890", demo,
                                       importFields(derOf(pkcs10.get()).toBase64())));
        // value(0) gives an empty string for a reply without a code, so an accepted request fails
        // this check instead of reading past the list.
        EXPECT_EQ(codeOf(reply.body).value(0), QStringLiteral("00019"));
    }
}

struct Signer
{
    X509Ptr certificate;
    PKeyPtr key;
};

// Reads the signer's identity from the server's own directory. If the file or its password does
// not fit, both pointers stay empty, which the tests assert before they sign.
Signer renewalId(const QString& dir)
{
    const QByteArray bytes = fileContents(dir + QStringLiteral("/renewal.p12"));
    BIO* bio = BIO_new_mem_buf(bytes.constData(), bytes.size());
    PKCS12* pkcs12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    if (pkcs12 != nullptr)
        PKCS12_parse(pkcs12, "renew-1234", &key, &certificate, nullptr);
    PKCS12_free(pkcs12);
    return {X509Ptr(certificate), PKeyPtr(key)};
}

// Without CMS_DETACHED the content is carried inside the signature. CMS_BINARY keeps its bytes as
// they are; otherwise OpenSSL would turn line feeds into CR LF, and a term with line breaks would
// be signed as a different text.
QByteArray signedTerm(const Signer& signer, const QByteArray& content)
{
    BIO* in = BIO_new_mem_buf(content.constData(), content.size());
    CMS_ContentInfo* cms = CMS_sign(signer.certificate.get(), signer.key.get(), nullptr, in, CMS_BINARY);
    BIO_free(in);
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    return bytes;
}

// Fetches the term from the server, signs it in several ways and sends each result back. An
// accepted signature shows as an empty code list, a refused one as the mismatch pair.
TEST_F(EnrolServerTest, SignedTermIsTakenOnlyFromTheOrdersHolderOverTheOrdersTerm)
{
    ASSERT_TRUE(startServer());
    const HttpReply data =
        post(server.url(), request(QStringLiteral("GetRequestData"), "12-3456-7893", demo));
    // The term is used as the Base64 text it arrives as, not decoded; the decoded form is one of
    // the refused cases below.
    const QByteArray term = texts(data.body, QStringLiteral("docToSign")).value(0).toLatin1();
    ASSERT_FALSE(term.isEmpty());
    const Signer renewal = renewalId(server.dir());
    ASSERT_TRUE(renewal.certificate && renewal.key);
    // The PEM file must hold the same identity as the PKCS#12 file: the certificate, directly
    // followed by the unencrypted private key, and nothing more.
    EXPECT_EQ(QString::fromUtf8(fileContents(server.dir() + QStringLiteral("/renewal.pem"))),
              QString::fromUtf8(pemOf(renewal.certificate.get())) +
                  QString::fromUtf8(pemText(
                      [&](BIO* bio) {
                          PEM_write_bio_PrivateKey(bio, renewal.key.get(), nullptr, nullptr, 0, nullptr,
                                                   nullptr);
                      })));

    // A certificate of the same name that the issuing CA never saw.
    PKeyPtr strangerKey = makeKey();
    // Members in braces are initialised from left to right, so the certificate is made while
    // strangerKey still owns the key, and the move comes after.
    Signer stranger{makeCertificate("Bruno Lima", strangerKey.get(), nullptr, nullptr, 7, false),
                    std::move(strangerKey)};
    const QStringList mismatch{QStringLiteral("00187"), QStringLiteral("Signature does not match")};
    // The last two cases carry valid signatures over the right text: one by a certificate the CA
    // did not issue, one by the proper holder but sent for order 12-3456-7896 instead of
    // 12-3456-7893.
    struct
    {
        const char* name;
        QByteArray signature;
        QString reqid;
        QStringList code;
    } const cases[] = {
        {"the order's term", signedTerm(renewal, term), "12-3456-7893", {}},
        {"other text", signedTerm(renewal, term + "x"), "12-3456-7893", mismatch},
        {"the decoded term", signedTerm(renewal, QByteArray::fromBase64(term)), "12-3456-7893", mismatch},
        {"garbage", "garbage", "12-3456-7893", mismatch},
        {"a self-made Bruno Lima", signedTerm(stranger, term), "12-3456-7893", mismatch},
        {"another holder's order", signedTerm(renewal, term), "12-3456-7896", mismatch},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const HttpReply reply =
            post(server.url(),
                 request(QStringLiteral("ValidateSignatureTerm"), c.reqid, demo,
                         {{QStringLiteral("signature"), QString::fromLatin1(c.signature.toBase64())}}));
        // A refusal is also a normal HTTP answer with a statement; the outcome is in the code
        // inside the body.
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(hasStatement(reply.body));
        EXPECT_EQ(codeOf(reply.body), c.code) << reply.body.constData();
    }
}
} // namespace

namespace
{
// A term of the orders file, Base64 in lines as mail programs break it: it is sent and
// signed with its line breaks, and only so.
TEST_F(EnrolServerTest, AnOrdersTermWithLineBreaksIsTheOneToSign)
{
    // The first break shifts the rest by one, so position 81 is 40 characters after the first
    // line's end at 40: two lines of 40 and a remainder.
    const QByteArray text =
        QByteArray("Termo de renovação do certificado digital de Bruno Lima, lido e aceito.")
            .toBase64()
            .replace(40, 0, "\n")
            .replace(81, 0, "\n");
    QTemporaryDir folder;
    const QString orders = folder.filePath(QStringLiteral("orders.txt"));
    QFile file(orders);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Fields are separated by tabs and the key pair is left empty. The term's breaks are written
    // as a backslash and an n, since a real line feed would end the order's row.
    file.write("# reqid, CN, keystore, status, renewal, key size, key pair, term\n"
               "55-0000-0001\tBruno Lima\tSW_KEYSTORE\t2\t2\t2048\t\t" +
               QByteArray(text).replace("\n", "\\n") + "\n");
    // Closing flushes the text to disk, so the server started next finds the complete file.
    file.close();
    ASSERT_TRUE(startServer({QStringLiteral("--orders"), orders}));

    const HttpReply data =
        post(server.url(), request(QStringLiteral("GetRequestData"), "55-0000-0001", demo));
    EXPECT_EQ(texts(data.body, QStringLiteral("docToSign")), QStringList{QString::fromLatin1(text)});
    const Signer renewal = renewalId(server.dir());
    ASSERT_TRUE(renewal.certificate && renewal.key);
    const QStringList mismatch{QStringLiteral("00187"), QStringLiteral("Signature does not match")};
    // A Base64 decoder skips line breaks, so the first two texts decode to the same term. The test
    // expects a comparison of the text itself, which tells them apart.
    struct
    {
        const char* name;
        QByteArray content;
        QStringList code;
    } const cases[] = {
        {"with its line breaks", text, {}},
        {"without them", QByteArray(text).replace("\n", ""), mismatch},
        {"decoded", QByteArray::fromBase64(text), mismatch},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const HttpReply reply =
            post(server.url(), request(QStringLiteral("ValidateSignatureTerm"), "55-0000-0001", demo,
                                       {{QStringLiteral("signature"),
                                         QString::fromLatin1(signedTerm(renewal, c.content).toBase64())}}));
        EXPECT_EQ(codeOf(reply.body), c.code) << reply.body.constData();
    }
}
} // namespace

} // namespace enrolserver_pki_test
