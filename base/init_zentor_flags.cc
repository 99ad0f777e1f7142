// The legacy flags of process start-up.

#include "base/init_zentor_flags.h"

#include <cstdint>
#include <string>

#include "base/commandlineflags.h"

// A non-empty value also feeds gid through that flag's default. On this platform start-up switches
// no user and only logs the name at verbose level 1.
BASE_LEGACY_FLAG(string, uid, "", "base/init_zentor_flags", "If root, switch to this user id (or empty-string not to switch)");
// The default "=uid" is a marker that the change-root-and-user step replaces with the value of
// uid: --uid=alice gives gid "alice", and an empty uid gives an empty gid.
// InitZentorExceptChangeRootAndUser skips that step, so the marker is still there afterwards.
BASE_LEGACY_FLAG(string, gid, "=uid", "base/init_zentor_flags", "If root, switch to this group id (matches --uid unless overridden)");
BASE_LEGACY_FLAG(int32, nice_priority_level, 0, "base/init_zentor_flags", "Nice priority level of the program");
BASE_LEGACY_FLAG(bool, syslog_on_start, true, "base/init_zentor_flags",
            "syslog() on program start-up.  We collect these logs to identify used (vs "
            "obsolete) binaries");
BASE_LEGACY_FLAG(string, data_version, "", "base/init_zentor_flags", "Data version of the server");
// Applies to calls made by no allowlisted initializer; the default 3 ends the process at the call.
BASE_LEGACY_FLAG(int32, temp_bad_calls_before_init_zentor_returns_action, 3, "base/init_zentor_flags",
             "behaviour on an illegal call before InitZentor() returns.  0=ignore; 1=INFO log; "
             "2=ERROR log; 3=FATAL.  This flag may be removed at will, and the behaviour will "
             "be FATAL.  Please do not count on the flag continuing to exist; instead fix your "
             "code not to make illegal calls before InitZentor() returns.");
// A value of 0 or more overrides the default of the matching allowlist entry.
BASE_LEGACY_FLAG(int32, temp_grandfathered_bad_calls_before_init_zentor_returns_action, -1, "base/init_zentor_flags",
             "behaviour on an illegal, but temporarily permitted calls before InitZentor() "
             "returns.  -1 is default for the allowlist entry.  0=ignore; 1=INFO log; 2=ERROR "
             "log; 3=FATAL.  This flag may be removed at will, and the behaviour will be "
             "FATAL.  Please do not count on the flag continuing to exist; instead fix your "
             "code not to make illegal calls before InitZentor() returns.");
