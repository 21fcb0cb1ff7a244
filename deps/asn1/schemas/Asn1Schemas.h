// All schema modules of the ASN.1 library.
#pragma once

#include "schemas/Cades.h"
#include "schemas/Crmf.h"
#include "schemas/Pkcs.h"
#include "schemas/Pkcs10.h"
#include "schemas/Pkcs6.h"
#include "schemas/Pkcs7.h"
#include "schemas/RFC2459.h"
#include "schemas/RFC4043.h"
#include "schemas/X509Certificate.h"
