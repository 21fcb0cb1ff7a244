#pragma once

// PEM of the fake module's RSA-2048 test key (PKCS #1).
extern const char* const fakeP11TestKeyPem;
