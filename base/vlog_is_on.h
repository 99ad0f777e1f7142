#ifndef CORVA_BASE_VLOG_IS_ON_H_
#define CORVA_BASE_VLOG_IS_ON_H_

// VLOG_IS_ON(level): whether verbose lines of `level` are on at this site,
// by the flags `v` and `vmodule`.

namespace base_logging {
namespace internal {
bool VLogIsOn(const char* file, int verbose_level);
}  // namespace internal
}  // namespace base_logging

#define VLOG_IS_ON(verboselevel) (::base_logging::internal::VLogIsOn(__FILE__, (verboselevel)))

#endif  // CORVA_BASE_VLOG_IS_ON_H_
