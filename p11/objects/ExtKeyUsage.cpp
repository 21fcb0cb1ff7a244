/*
 * Walks a certificate's extensions to the extended-key-usage one, decodes its value and compares
 * each listed purpose with the one asked for.
 */
#include "ExtKeyUsage.h"

#include "DerDecoder.h"

bool HasExtKeyUsage(const pkcs6::Certificate& certificate, const CBinString& purpose)
{
    const pkcs6::Extensions& extensions = certificate.tbsCertificate.extensions;
    for (size_t i = 0; i < extensions.GetNumComponents(); ++i)
    {
        const pkcs6::Extension* extension = extensions.GetElement(i);
        if (!extension || !(extension->extnID.mValue == pkcs6::extKeyUsage))
            continue;
        pkcs6::ExtKeyUsageSyntax usages;
        asn1::DerDecoder decoder;
        // A value that is absent or does not decode counts as not naming the purpose; the caller
        // cannot tell the two cases apart.
        if (!extension->extnValue.mValue.IsAssigned() || !decoder(*extension->extnValue.mValue, usages))
            return false;
        for (size_t k = 0; k < usages.GetNumComponents(); ++k)
        {
            const pkcs6::KeyPurposeId* usage = usages.GetElement(k);
            if (usage && usage->mValue == purpose)
                return true;
        }
        return false;
    }
    return false;
}
