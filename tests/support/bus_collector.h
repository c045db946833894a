#pragma once
// Records every bus event of one id that reaches it and passes it on, so a
// test sees what a real handler would get without ending the delivery.
//   BusCollector<QualifiedAddressPayload> uses(BUS_USE_DEVICE);
//   ... post ...; pumpUntil([&] { return uses.size() == 1; });
//   EXPECT_EQ(uses.at(0).payload->address, 7u);
#include <optional>
#include <vector>

#include <wx/string.h>

#include "common/bus.h"

namespace tw::test {

struct NoPayload {};

template <class T = NoPayload>
class BusCollector {
 public:
  struct Record {
    std::optional<T> payload;  // empty when the event carried no T
    int integer = 0;
    wxString text;
  };

  explicit BusCollector(int id) : id_(id) { busBind(id_, this, &BusCollector::onEvent); }
  ~BusCollector() { busUnbind(id_, this, &BusCollector::onEvent); }
  BusCollector(const BusCollector&) = delete;
  BusCollector& operator=(const BusCollector&) = delete;

  std::size_t size() const { return records_.size(); }
  const Record& at(std::size_t i) const { return records_.at(i); }
  const std::vector<Record>& records() const { return records_; }
  void clear() { records_.clear(); }

 private:
  void onEvent(BusEvent& evt) {
    records_.push_back(Record{payloadAs<T>(evt), evt.GetInt(),
                              wxString(evt.GetString().wc_str())});
    passOn(evt);
  }

  int id_;
  std::vector<Record> records_;
};

}  // namespace tw::test
