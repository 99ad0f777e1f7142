#ifndef CORVA_INVALIDATIONS_NETWORK_DELEGATE_H_
#define CORVA_INVALIDATIONS_NETWORK_DELEGATE_H_

#include <functional>

namespace corva {
namespace invalidations {

// The host's view of network connectivity, and the sink of the push
// service's transport errors. The host implements it (from Python through a
// trampoline) and owns it; the push core keeps plain pointers and needs it
// to outlive the manager and every request the manager started.
//
// The core calls it on the manager's thread; the Python trampoline takes the
// interpreter lock itself.
class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;

  // True when the machine is online.
  virtual bool IsOnline() = 0;
  // The push service answered a request with `http_code`, other than 200.
  virtual void RecordAshvaleHttpError(int http_code) = 0;
  // The streaming connection to the push service ended with a time-out.
  virtual void RecordAshvaleConnectionTimeout() = 0;
  // Hands over the core's listener: the host calls it with true when the
  // machine goes online and false when it goes offline, on the manager's
  // thread, once at once with the current state and then at every change.
  // The caller destroys `callback` when this returns: keep a copy.
  virtual void ListenForNetworkStatusChange(const std::function<void(bool)>& callback) = 0;
};

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_NETWORK_DELEGATE_H_
