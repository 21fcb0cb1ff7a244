// Certificates added to the Java Card v2 demo token from files:
//   --cert FILE     a public X.509 certificate
//   --acert FILE    a public attribute certificate
// Each repeatable, PEM or DER, labelled with the file's name without its directory and last
// extension, with iD C0 nn (nn counting from 01 in option order).
#pragma once

#include "cardemu/Pkcs15Image.h"

#include <string>
#include <vector>

namespace CardEmu
{

// Takes the option at argv[i] with its file (moving i past it); false when it is not one of these
// or the file does not hold such a certificate (the reason in `error`).
bool ParseJc2CertificateOption(int argc, char** argv, int& i, std::vector<Pkcs15::Certificate>& out,
                               std::string& error);

// A certificate's DER from PEM ("CERTIFICATE" or, for attribute certificates, "ATTRIBUTE
// CERTIFICATE") or DER bytes; empty when they hold none.
Bytes CertificateDer(const Bytes& file, bool attribute);

} // namespace CardEmu
