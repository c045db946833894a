// Bus throughput against a plain toolkit thread event, and XML speed of the
// values that cross the pipe. Prints figures; asserts nothing.
//   bus_bench [events]    (default 200000 events per round)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <tinyxml2.h>
#include <wx/app.h>
#include <wx/init.h>

#include "common/bus.h"
#include "common/device_event.h"
#include "common/payloads.h"
#include "common/xml_attr.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

// Both handlers feed the same tally, so measure() can wait on count whichever kind of event is
// being posted. The fields are neither atomic nor locked, so the handlers must run on the thread
// that polls count.
struct Sink {
  long count = 0;
  unsigned long sum = 0;
  void onBus(BusEvent& evt) {
    // A payload of another type adds nothing to sum but is still counted, so the wait in measure()
    // can end.
    if (auto p = payloadAs<QualifiedAddressPayload>(evt)) sum += p->address;
    ++count;
  }
  void onPlain(wxThreadEvent& evt) {
    sum += static_cast<unsigned>(evt.GetInt());
    ++count;
  }
};

// Events per second from one worker thread to the main-thread handler, the
// main thread draining the queue as the event loop would.
double measure(Sink& sink, long events, const std::function<void(long)>& post) {
  // Only count restarts; sum keeps growing over all rounds because run() tests it at the end.
  sink.count = 0;
  const auto start = Clock::now();
  std::thread worker([&] {
    for (long i = 0; i < events; ++i) post(i);
  });
  // The loop polls without sleeping and ends only when the handlers have counted every event, so
  // the time covers posting, queueing and dispatch.
  wxAppConsole* app = wxAppConsole::GetInstance();
  while (sink.count < events) app->ProcessPendingEvents();
  worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return events / seconds;
}

double perSecond(long rounds, const std::function<void()>& work) {
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) work();
  return rounds / std::chrono::duration<double>(Clock::now() - start).count();
}

int run(long events) {
  constexpr int kPlainId = 1;
  Sink sink;
  wxAppConsole* app = wxAppConsole::GetInstance();
  busBind(BUS_USE_DEVICE, &sink, &Sink::onBus);
  app->Bind(wxEVT_THREAD, &Sink::onPlain, &sink, kPlainId);

  double bestBus = 0, bestPlain = 0;
  // The two kinds take turns within each round and the best of three is kept, which damps passing
  // load on the machine.
  for (int round = 0; round < 3; ++round) {
    const double plain = measure(sink, events, [](long i) {
      // QueueEvent takes ownership of the heap event, so nothing here deletes it.
      auto* evt = new wxThreadEvent(wxEVT_THREAD, kPlainId);
      evt->SetInt(static_cast<int>(i));
      wxAppConsole::GetInstance()->QueueEvent(evt);
    });
    const double bus = measure(sink, events, [](long i) {
      busPost(BUS_USE_DEVICE, QualifiedAddressPayload(static_cast<uint32_t>(i), 3));
    });
    if (plain > bestPlain) bestPlain = plain;
    if (bus > bestBus) bestBus = bus;
  }
  // The bindings hold a raw pointer to the local sink, so they must go before run() returns.
  busUnbind(BUS_USE_DEVICE, &sink, &Sink::onBus);
  app->Unbind(wxEVT_THREAD, &Sink::onPlain, &sink, kPlainId);

  std::printf("bus events/s (QualifiedAddressPayload via payloadAs): %.0f\n", bestBus);
  std::printf("plain wxThreadEvent events/s (integer):               %.0f\n", bestPlain);
  std::printf("ratio bus/plain: %.2f (target >= 0.50) %s\n", bestBus / bestPlain,
              bestBus / bestPlain >= 0.5 ? "OK" : "BELOW TARGET");

  SetDeviceNicknamePayload nick;
  nick.address = 7;
  nick.connectionId = 3;
  nick.deviceSerial = "A1B2";
  // The umlaut and the ampersand make the round trip cover UTF-8 conversion and XML escaping.
  nick.nickname = wxString::FromUTF8("Büro & Lab");
  const double payloadRate = perSecond(50000, [&] {
    SetDeviceNicknamePayload back;
    back.deserialize(nick.serialize(BUS_SET_DEVICE_NICKNAME));
  });
  std::printf("payload XML write+read/s (SetDeviceNicknamePayload): %.0f\n", payloadRate);

  DeviceEvent device;
  device.vendor = "Future Technology Devices";
  device.product = "USB Serial";
  device.serverName = "Lab hub";
  device.state = 3;
  const double deviceRate = perSecond(20000, [&] {
    tinyxml2::XMLDocument out;
    // tinyxml2 nodes belong to the document that created them, so toXml() gets the same document
    // that the element is inserted into.
    out.InsertEndChild(device.toXml(out));
    tinyxml2::XMLPrinter printer;
    out.Print(&printer);
    tinyxml2::XMLDocument in(true, tinyxml2::PRESERVE_WHITESPACE);
    in.Parse(printer.CStr());
    DeviceEvent back(*in.FirstChildElement());
  });
  std::printf("DeviceEvent XML write+read/s: %.0f\n", deviceRate);
  // For 3 events each measure() call adds 0+1+2 = 3, so six calls leave 18 and the exit code is 0.
  return sink.sum == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  long events = argc > 1 ? std::atol(argv[1]) : 200000;
  // atol gives 0 for text that is not a number, so such an argument also falls back to the
  // default.
  if (events <= 0) events = 200000;
  // The instance must be set before wxEntryStart, which then uses this object; run() fetches it
  // through GetInstance().
  wxAppConsole::SetInstance(new wxAppConsole);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "could not initialise wxWidgets\n");
    return 1;
  }
  const int rc = run(events);
  wxEntryCleanup();
  return rc;
}
