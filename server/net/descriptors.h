// The server's open-file limit. Every session is a descriptor: at the
// system's usual soft limit of 1024, connections that never finish the key
// exchange could leave none for a real user.
#pragma once

// Raises the soft RLIMIT_NOFILE to the hard limit and returns the limit now
// in force (the old one when it cannot be raised).
int RaiseDescriptorLimit();

// How many sessions may be in the key exchange at once when config.json does
// not say: half of what is left after a reserve for the server's own files,
// so at least as many descriptors stay for logged-in users.
int DefaultMaxUnfinishedSessions(int descriptor_limit);
