#ifndef CORVA_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
#define CORVA_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace corva {

// The last connectivity state the host reported, and the work waiting for
// the network to come back.
//
// Owned by the push-notification manager and used only on its thread: no
// lock, no thread check. Closures run synchronously inside RunWhenOnline or
// OnNetworkStatusChange, on the caller's thread, and may call back into the
// notifier. Destruction drops every queued closure unrun.
class NetworkChangeNotifier {
 public:
  enum State : int32_t {
    kNotReported = 0,
    kOffline = 1,
    kOnline = 2,
  };

  NetworkChangeNotifier() = default;
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

  // Records the reported state first. On true, runs every waiting closure,
  // oldest first (a closure that queues another meanwhile finds the
  // notifier online, so that one runs at once, nested). Then, whatever
  // `online` is, tells every listener, oldest first; listeners added during
  // that come first in the list afterwards.
  void OnNetworkStatusChange(bool online);

  // False only after a report of false; before any report counts as online.
  bool IsOnline() const { return state_ != kOffline; }

  // Offline: queues `closure` until the next report of true. Otherwise runs
  // it at once, before returning, and destroys it.
  void RunWhenOnline(std::function<void()> closure);

  // Adds a listener told of every later report.
  void AddListener(std::function<void(bool)> listener);

  // Drops every waiting closure and listener unrun; the state stays.
  void Clear();

  State state() const { return state_; }

 private:
  State state_ = kNotReported;
  std::vector<std::function<void()>> waiting_;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace corva

#endif  // CORVA_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
