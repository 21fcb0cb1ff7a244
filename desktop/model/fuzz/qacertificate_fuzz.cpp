// libFuzzer: attribute-certificate data through QACertificate::open, every getter and
// X509AC_print.
#include "QACertificate.h"

#include <QCoreApplication>

#include <cstdio>

// Feeds each libFuzzer input to a QACertificate and, once open returns 0, reads it through the
// getters and prints it. Results are dropped, since only a crash or a sanitizer report counts as a
// finding. The initialiser runs once before the first input and points stdout at /dev/null; stderr
// is left alone for libFuzzer's own reports.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The printout goes nowhere.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QACertificate object;
    // Input that open rejects ends the run here, so the getters below see only an object that
    // opened.
    if (object.open(QByteArray(reinterpret_cast<const char*>(data), int(size)), 16) != 0)
        return 0;
    QVector<QString> a, b, c, d;
    object.getVersion();
    object.getSerialNumber();
    object.getNotBefore();
    object.getNotAfter();
    object.getIssuer(a, b);
    object.getHolder(a, b);
    object.getHolder_entityName();
    object.getHolder_baseCertificateID();
    object.getHolderLabel();
    object.getFriendlyName();
    object.getSignatureAlgorithm();
    object.getUrlOCSP();
    for (int i = 0; i < object.getAttributesCount(); ++i)
    {
        const int nid = object.getAttributeNID(i);
        object.getAttributes(a, b, c, d, i, nid);
        for (int k = 0; k < object.getAttributeValueCount(i); ++k)
        {
            object.getAttributeValuesText(a, b, object.getAttribute(i), k);
            object.getRole(a, b, c, d, object.getAttribute(i), k);
        }
    }
    for (int i = 0; i < object.getExtensionsCount(); ++i)
        object.getExtension(a, b, i);
    X509AC_print(object.getX509AC());
    object.data();
    return 0;
}
