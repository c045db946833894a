#include "common/bus_values.h"

namespace tw {

void IPCRequestPayload::reply(const wxString& text) const {
  if (!sync || !sync->mutex || !sync->condition) return;
  std::lock_guard<std::mutex> lock(*sync->mutex);
  sync->reply = text;
  sync->done = true;
  sync->condition->notify_all();
}

void GetPasswordPayload::reply(const wxString& text) const {
  if (!mutex || !condition || !done || !answer) return;
  std::lock_guard<std::mutex> lock(*mutex);
  *answer = text;
  *done = true;
  condition->notify_all();
}

void GetPasswordPayload::cancel() const {
  if (!mutex || !condition || !done) return;
  std::lock_guard<std::mutex> lock(*mutex);
  *done = true;
  condition->notify_all();
}

}  // namespace tw
