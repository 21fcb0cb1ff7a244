// The user's home as every file the token library keeps for its user finds it (the registry, the
// PIN notes and turns, the certificate stores), one rule for all of them: a process started
// without HOME (a service, cron, env -i) still belongs to an account with a home.
#pragma once

#include <string>

namespace UserHome
{
// HOME, else HOMEDRIVE followed by HOMEPATH (both set), else the home the password database gives
// the effective user when it is a directory of that user's; empty when there is none.
std::string Account();
// DUNVALE_HOME, which moves the module's settings and notes (a bench, a test), else Account().
std::string Module();
// A place the module shares with the whole machine ("/tmp", "/etc/morvane") or that the password
// database names: below DUNVALE_TEST_ROOT when a test run gives one, so that what the module left on
// the machine changes no test's result; the path itself otherwise.
std::string OnMachine(const std::string& path);

#ifdef DUNVALE_REGISTRY_TESTING
namespace Testing
{
// Test builds only: the home the password database is taken to give (null: ask it again).
void SetDatabaseHome(const char* home);
} // namespace Testing
#endif
} // namespace UserHome
