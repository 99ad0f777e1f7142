#ifndef CORVA_INVALIDATIONS_HARK_IMPLEMENTATION_H_
#define CORVA_INVALIDATIONS_HARK_IMPLEMENTATION_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "invalidations/hark_auth_data.h"
#include "json/value.h"

namespace corva {
namespace invalidations {
namespace internal {

// The connection to the push-messaging service that the messaging client
// operates: device check-in and registration, the streaming connection, the
// acknowledgement of pushed messages and the purge of a registration.
//
// Every result arrives later, through a callback, when the host's HTTP
// client completes the request; nothing completes inside the call that
// started it (except PurgeAuthData with nothing to purge). Single-threaded:
// operations and callbacks run on the thread that owns the messaging
// client. The implementation must outlive every operation in progress.
class HarkImplementation {
 public:
  using InitializeCallback = std::function<void(varno::ds::Status, const HarkAuthData&)>;
  using StatusCallback = std::function<void(varno::ds::Status)>;
  using MessageHandler = std::function<void(const std::string& message_id,
                                            const std::string& topic, const Json::Value& data)>;
  using DrainHandler = std::function<void()>;

  virtual ~HarkImplementation() = default;

  // Whether `auth_data` is complete and its token younger than the
  // configured time to live. No request, no log.
  virtual bool CanReuseAuthData(const HarkAuthData& auth_data) const = 0;

  // Obtains complete authorization data: checks the device in (unless
  // `partial_auth_data` holds complete credentials) and registers it.
  // `callback` runs once, after the last request: SUCCESS and the complete
  // data, or the failing status and the data gathered so far.
  virtual void Initialize(const HarkAuthData& partial_auth_data, InitializeCallback callback) = 0;

  // Opens the streaming connection. Returns its stop flag, shared with the
  // stream: storing true asks the host's client to end the stream. Later,
  // `status_handler` runs with the status of the response code,
  // `message_handler` once per pushed message in stream order, then exactly
  // one of `drain_handler` (the stream ended normally) and `error_handler`.
  virtual std::shared_ptr<std::atomic<bool>> Connect(const HarkAuthData& auth_data,
                                                     StatusCallback status_handler,
                                                     MessageHandler message_handler,
                                                     DrainHandler drain_handler,
                                                     StatusCallback error_handler) = 0;

  // Acknowledges one pushed message; `callback` runs once with the status.
  virtual void Ack(const HarkAuthData& auth_data, const std::string& message_id,
                   StatusCallback callback) = 0;

  // Deletes the registration that the credentials stand for; `callback`
  // runs once. Without complete credentials there is nothing to delete:
  // `callback` gets SUCCESS before this returns.
  virtual void PurgeAuthData(const HarkAuthData& auth_data, StatusCallback callback) = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_HARK_IMPLEMENTATION_H_
