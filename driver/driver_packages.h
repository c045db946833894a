#pragma once
// The driver package and publisher certificate of each controller mode, carried
// inside the client as opaque data. Kept apart from the other embedded files:
// the client only ever writes them to disk and runs them.
#include <cstddef>

namespace tw {

struct CarriedFile {
  const unsigned char* data;
  std::size_t size;
};

// "twdrivers.exe" of the USB3 (true) or USB2 (false) controller.
CarriedFile driverPackage(bool usb3);
// "certificate.cer" of that mode.
CarriedFile publisherCertificate(bool usb3);

}  // namespace tw
