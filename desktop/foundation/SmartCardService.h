// Whether the system's smart-card service (pcscd) answers: without it no reader and
// no token can be seen, and the window says why its token list is empty.
#pragma once

// False only when the service is known not to run; a client library that cannot
// tell gives true. ZEDKA_SMARTCARD_SERVICE "running" or "stopped" answers in its
// place, so that tests do not depend on the machine's service.
bool smartCardServiceRunning();
