// The whole ASN.1 library: type model, visitors, DER decoder and encoder, DER strings and codecs.
#pragma once

#include "Asn1Type.h"
#include "Asn1Visitor.h"
#include "DerCodec.h"
#include "DerDecoder.h"
#include "DerEncoder.h"
#include "DerString.h"
