/*
 * Keeps the last reported state and two lists, closures waiting for the network and lasting
 * listeners. A report empties the first list and puts the second back after use.
 */
#include "invalidations/network_change_notifier.h"

#include <utility>

namespace corva {

void NetworkChangeNotifier::OnNetworkStatusChange(bool online) {
  state_ = online ? kOnline : kOffline;

  if (online) {
    // Running from a local vector keeps the loop valid when a closure calls back into the
    // notifier.
    std::vector<std::function<void()>> waiting = std::move(waiting_);
    waiting_.clear();
    for (std::function<void()>& closure : waiting) closure();
  }

  std::vector<std::function<void(bool)>> listeners = std::move(listeners_);
  listeners_.clear();
  for (std::function<void(bool)>& listener : listeners) listener(online);
  if (listeners_.empty()) {
    listeners_ = std::move(listeners);
  } else {
    for (std::function<void(bool)>& listener : listeners) listeners_.push_back(std::move(listener));
  }
}

void NetworkChangeNotifier::RunWhenOnline(std::function<void()> closure) {
  if (state_ == kOffline) {
    waiting_.push_back(std::move(closure));
    return;
  }
  closure();
}

void NetworkChangeNotifier::AddListener(std::function<void(bool)> listener) {
  listeners_.push_back(std::move(listener));
}

void NetworkChangeNotifier::Clear() {
  // The locals destroy the closures on return, when both members are already empty.
  std::vector<std::function<void()>> waiting = std::move(waiting_);
  std::vector<std::function<void(bool)>> listeners = std::move(listeners_);
  waiting_.clear();
  listeners_.clear();
}

}  // namespace corva
