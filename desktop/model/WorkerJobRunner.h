// How a dialog runs its worker job so that a login the token ended under it is asked for
// again in place: the window's runner, which every write of the program goes through.
#pragma once

#include "pkcs11.h"

#include <functional>

// Runs `once` (which returns when the worker has answered) on a session, and again after a
// new login while the token ends the session's login under it; false when that login was
// refused.
using WorkerJobRunner = std::function<bool(CK_SESSION_HANDLE, const std::function<void()>& once)>;
