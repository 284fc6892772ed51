#include "usb/listener.hpp"

#include <exception>
#include <vector>

#include "support/log.hpp"

namespace usb {

namespace log = support::log;

std::unique_ptr<Listener> CreateListener() {
  return CreateListenerID(Listener::kVendorID, Listener::kProductID);
}

std::unique_ptr<Listener> CreateListenerID(std::uint16_t vid, std::uint16_t pid) {
  return std::make_unique<Listener>(vid, pid);
}

Listener::Listener(std::uint16_t vid, std::uint16_t pid) : vid_(vid), pid_(pid) {
  pMap_.insert(kProduct);
}

Listener::~Listener() { Stop(); }

void Listener::Start(PerHubFunc perHub) {
  log::Debugf("start listener");
  Init();
  perHub_ = std::move(perHub);
  stampRound();
  scanner_ = std::thread([this] { run(); });
}

void Listener::Stop() {
  stop_.Cancel();
  if (scanner_.joinable()) scanner_.join();
  // The scanning thread is gone: nothing adds to the list any more.
  for (Worker& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  workers_.clear();
}

bool Listener::Holds(const std::string& path) const {
  std::lock_guard<std::mutex> lk(mu_);
  return devices_.count(path) != 0;
}

void Listener::run() {
  try {
    while (!stop_.Canceled()) {
      reapFinished();
      checkIdleLinks();
      scan();
      stampRound();
      stop_.Done().Wait(support::Clock::now() + kScanInterval);
    }
  } catch (const std::exception& e) {
    log::Errorf("listener: {}", e.what());
  } catch (...) {
    log::Errorf("listener: unknown exception");
  }
}

void Listener::stampRound() {
  last_round_.store(support::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Listener::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::checkIdleLinks() {
  std::vector<std::shared_ptr<ZarnbusUsb>> links;
  {
    std::lock_guard<std::mutex> lk(mu_);
    links.reserve(devices_.size());
    for (const auto& [path, link] : devices_) links.push_back(link);
  }
  // Outside the lock: a link that notices its hub is gone runs its close callback here.
  for (const auto& link : links) link->CheckIdleUnlessBusy();
}

void Listener::scan() {
  for (const DeviceInfo& info : Enumerate(vid_, pid_)) {
    if (pMap_.count(info.Product) == 0) continue;
    if (Holds(info.Path)) continue;
    if ((!fpMap_.empty() || !fsMap_.empty()) && fpMap_.count(info.Path) == 0 &&
        fsMap_.count(info.Serial) == 0) {
      continue;
    }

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
    log::Debugf("opened: {}", log::Shown(info.String()));

    // Counted before it starts: Stop sees every thread that was ever started.
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, &w, link, path = info.Path]() mutable {
      try {
        perHub_(link, stop_);
      } catch (const std::exception& e) {
        log::Errorf("[{}] {}", path, e.what());
      } catch (...) {
        log::Errorf("[{}] unknown exception", path);
      }
      remove(std::move(link), path);
      w.finished.store(true, std::memory_order_release);
    });
  }
}

void Listener::remove(std::shared_ptr<ZarnbusUsb> link, const std::string& path) {
  // The references go before the path leaves the table. When they are the last ones, the link
  // closes here (if its user left it open), outside the lock, while the path still counts as
  // held: once it does not, the hub's device is closed (or is closed by a scan that was looking
  // at the link, before that scan opens anything).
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
