#ifndef CORVA_INVALIDATIONS_TESTING_SCRIPTED_NETWORK_DELEGATE_H_
#define CORVA_INVALIDATIONS_TESTING_SCRIPTED_NETWORK_DELEGATE_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

#include "invalidations/network_delegate.h"

namespace corva {
namespace invalidations {
namespace testing {

// A NetworkDelegate for tests: answers IsOnline from a script, records the
// errors it hears, and keeps the listeners handed to it so that the test can
// report connectivity changes through them.
//
//   ScriptedNetworkDelegate network;
//   network.set_online(false);           // every IsOnline answers false
//   network.QueueOnlineAnswers({true});  // ...except the next one
//   ...
//   network.ReportNetworkStatus(true);   // calls every kept listener
//
// Single-threaded, like the push core that calls it.
class ScriptedNetworkDelegate : public NetworkDelegate {
 public:
  bool IsOnline() override {
    ++is_online_calls_;
    if (!queued_answers_.empty()) {
      const bool answer = queued_answers_.front();
      queued_answers_.pop_front();
      return answer;
    }
    return online_;
  }
  void RecordAshvaleHttpError(int http_code) override { http_errors_.push_back(http_code); }
  void RecordAshvaleConnectionTimeout() override { ++connection_timeouts_; }
  void ListenForNetworkStatusChange(const std::function<void(bool)>& callback) override {
    listeners_.push_back(callback);
    if (call_listener_at_once_) callback(online_);
  }

  // The answer of IsOnline once the queued answers are used up (initially
  // true).
  void set_online(bool online) { online_ = online; }
  // Answers for the next IsOnline calls, in order.
  void QueueOnlineAnswers(std::initializer_list<bool> answers) {
    queued_answers_.insert(queued_answers_.end(), answers.begin(), answers.end());
  }
  // Makes ListenForNetworkStatusChange call the new listener at once with
  // the current answer, as the host contract asks (off by default).
  void set_call_listener_at_once(bool value) { call_listener_at_once_ = value; }

  // Sets the current answer and calls every kept listener with `online`.
  void ReportNetworkStatus(bool online) {
    online_ = online;
    const std::vector<std::function<void(bool)>> listeners = listeners_;
    for (const std::function<void(bool)>& listener : listeners) listener(online);
  }

  size_t is_online_calls() const { return is_online_calls_; }
  const std::vector<int>& http_errors() const { return http_errors_; }
  size_t connection_timeouts() const { return connection_timeouts_; }
  const std::vector<std::function<void(bool)>>& listeners() const { return listeners_; }

 private:
  bool online_ = true;
  bool call_listener_at_once_ = false;
  std::deque<bool> queued_answers_;
  size_t is_online_calls_ = 0;
  std::vector<int> http_errors_;
  size_t connection_timeouts_ = 0;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace testing
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_TESTING_SCRIPTED_NETWORK_DELEGATE_H_
