/* Signing with a bare RSA key, a form OpenSSL 3 keeps only as deprecated API. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "x509ac.h"

#include <openssl/evp.h>

int X509AC_sign_RSA(X509AC* ac, RSA* rsa, const EVP_MD* md)
{
    EVP_PKEY* pkey;
    int length = 0;
    if (ac == NULL || rsa == NULL || (pkey = EVP_PKEY_new()) == NULL)
        return 0;
    if (EVP_PKEY_set1_RSA(pkey, rsa))
        length = X509AC_sign(ac, pkey, md);
    EVP_PKEY_free(pkey);
    return length;
}
