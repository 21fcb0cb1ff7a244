// Anchor of the module's link; the entry points live in p11/core.
