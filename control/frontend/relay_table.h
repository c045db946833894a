#pragma once
// The bus requests that the window and its dialogs post and that the desktop
// client would act on itself: in the front-end each goes to the service as
// one pipe request, and nothing local acts on it.
#include <functional>
#include <typeinfo>

#include <wx/event.h>

#include "common/bus.h"
#include "control/frontend/pipe_application.h"

namespace tw {

class SerializablePayload;

class RelayTable : public wxEvtHandler {
 public:
  // How a row forwards its event.
  enum class Kind { Evt, Word, ListReverse, Exit, Install };
  struct Row {
    int id;
    Kind kind;
    const char* word;                   // Word rows
    const std::type_info* payloadType;  // Evt rows
    const SerializablePayload* (*payload)(const BusEvent&);
  };
  static const Row kRows[27];

  // onExit and onInstall handle the two rows that stay local.
  RelayTable(PipeSend send, std::function<void()> onExit, std::function<void()> onInstall);
  ~RelayTable() override;

  // Main thread; in table order, both ways.
  void bind();
  void unbind();
  bool bound() const { return bound_; }

 private:
  void onEvent(BusEvent& evt);

  PipeSend send_;
  std::function<void()> onExit_;
  std::function<void()> onInstall_;
  bool bound_ = false;
};

}  // namespace tw
