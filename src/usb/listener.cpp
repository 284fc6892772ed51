#include "usb/listener.hpp"

#include <exception>
#include <thread>

#include "support/log.hpp"

namespace usb {

namespace log = support::log;

std::shared_ptr<Listener> CreateListener() { return CreateListenerID(Listener::kVendorID, Listener::kProductID); }

std::shared_ptr<Listener> CreateListenerID(std::uint16_t vid, std::uint16_t pid) {
  return std::make_shared<Listener>(vid, pid);
}

Listener::Listener(std::uint16_t vid, std::uint16_t pid) : vid_(vid), pid_(pid) { pMap_.insert(kProduct); }

void Listener::Start(PerHubFunc perHub) {
  log::Debugf("start listener");
  Init();
  started_.store(true);
  // The scanning thread and the per-hub threads keep the listener alive and are not joined:
  // the program ends around them, as a hub's function may run until then.
  std::thread([self = shared_from_this(), perHub = std::move(perHub)] { self->run(perHub); }).detach();
}

void Listener::Stop() {
  // A request already waiting in the slot serves as well.
  (void)ch_.TrySend(false);
  if (!started_.load()) return;
  stopped_.Wait();
  bool answer = false;
  (void)ch_.TryReceive(answer);
}

bool Listener::Holds(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  return devices_.count(path) != 0;
}

void Listener::run(PerHubFunc perHub) {
  try {
    while (scan(perHub)) std::this_thread::sleep_for(kScanInterval);
  } catch (const std::exception& e) {
    log::Errorf("listener: {}", e.what());
  } catch (...) {
    log::Errorf("listener: unknown exception");
  }
  // Also after a failure, so that Stop does not wait for a scan that never comes.
  stopped_.Close();
}

bool Listener::scan(const PerHubFunc& perHub) {
  bool request = false;
  if (ch_.TryReceive(request)) {
    (void)ch_.TrySend(true);
    stopped_.Close();
    return false;
  }

  for (const DeviceInfo& info : Enumerate(vid_, pid_)) {
    if (pMap_.count(info.Product) == 0) continue;
    if (Holds(info.Path)) continue;
    if ((!fpMap_.empty() || !fsMap_.empty()) && fpMap_.count(info.Path) == 0 && fsMap_.count(info.Serial) == 0) {
      continue;
    }
    if (fFunc_ && !fFunc_(info)) continue;

    support::Result<std::unique_ptr<HidDevice>> dev = HidDevice::Open(info);
    if (!dev.ok()) {
      log::Debugf("error opening device: {}", dev.error());
      continue;
    }
    std::shared_ptr<ZarnbusUsb> link = NewZarnbusUsb(std::move(dev).value());
    {
      std::lock_guard<std::mutex> lk(mu_);
      devices_[info.Path] = link;
    }
    log::Debugf("opened: {}", info.String());

    std::thread([self = shared_from_this(), perHub, link, path = info.Path]() mutable {
      try {
        perHub(link);
      } catch (const std::exception& e) {
        log::Errorf("[{}] {}", path, e.what());
      } catch (...) {
        log::Errorf("[{}] unknown exception", path);
      }
      self->remove(std::move(link), path);
    }).detach();
  }
  return true;
}

void Listener::remove(std::shared_ptr<ZarnbusUsb> link, const std::string& path) {
  if (onRm_) onRm_(link, path);
  // The references go before the path leaves the table. When they are the last ones, the link
  // closes (if its user left it open) and its worker is joined here, outside the lock, while
  // the path still counts as held: once it does not, no thread of the hub is left.
  std::shared_ptr<ZarnbusUsb> entry;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = devices_.find(path);
    if (it != devices_.end()) entry = std::move(it->second);
  }
  entry.reset();
  link.reset();
  std::lock_guard<std::mutex> lk(mu_);
  devices_.erase(path);
}

}  // namespace usb
