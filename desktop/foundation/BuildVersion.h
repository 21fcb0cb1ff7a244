// The build's version: what `zedka --version`, the manual page, About, Version Info and the
// packages name (3.0+git<commit time>.<hash>, and the build's time with uncommitted changes).
#pragma once

const char* buildVersion();
