// The hidapi functions, served by simulated hubs instead of USB devices.
//
// Two kinds of lock, as hidapi has: one for the registry of hubs (what is plugged in, what is
// open), and one per plugged-in hub for its sensor and its open handles' queues of pending input
// reports, so that hosts driving many hubs from many threads do not queue on each other. Lock
// order: the registry's, then a hub's. A read that finds nothing ready waits on its handle's
// condition variable until the next report is due, its time-out passes, or the hub is
// unplugged, so a host that polls with short time-outs costs no more than its own wake-ups.

#include <hidapi/hidapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame.hpp"
#include "hubsim.h"
#include "scenario.hpp"
#include "sensor.hpp"

#define HUBSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace hubsim {
namespace {

struct Instance;

}  // namespace
}  // namespace hubsim

// The fields below `hub` are protected by the hub's mutex.
struct hid_device_ {
  struct Pending {
    hubsim::Clock::time_point ready;
    std::vector<std::uint8_t> report;
  };
  std::shared_ptr<hubsim::Instance> hub;
  hubsim::Clock::time_point opened_at;
  std::deque<Pending> queue;    // ordered by `ready`
  std::uint64_t exchanges = 0;  // requests answered on this handle
  hubsim::Clock::time_point next_unsolicited = hubsim::Clock::time_point::max();
  bool failed = false;
  std::wstring error;
  std::condition_variable cv;
};

namespace hubsim {
namespace {

using std::chrono::milliseconds;

struct Counters {
  std::atomic<unsigned long> opens{0};
  std::atomic<unsigned long> failed_opens{0};
  std::atomic<unsigned long> requests{0};
};

// One plugging-in of a hub: its sensor state lives as long as the hub stays plugged in.
struct Instance {
  Instance(const Hub& h, std::shared_ptr<Counters> c, Clock::time_point now)
      : cfg(h),
        counters(std::move(c)),
        sensor(h.sensor, h.part_size, now),
        matches(h.faults.size()),
        hits(h.faults.size()) {}
  const Hub cfg;
  const std::shared_ptr<Counters> counters;  // its path's, since the last scenario load
  std::atomic<bool> gone{false};             // unplugged: not enumerated, open handles fail
  std::mutex mu;
  // Protected by mu, as are the handles' queues and states.
  SensorState sensor;
  std::vector<std::uint64_t> matches;  // per fault: requests (or opens) that matched it
  std::vector<std::uint64_t> hits;     // per fault: how often it struck
  std::set<hid_device*> handles;
};

struct Slot {
  Hub cfg;
  std::shared_ptr<Instance> inst;  // none while unplugged
};

struct FileId {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

struct State {
  std::mutex mu;
  // Protected by mu.
  std::vector<Slot> slots;  // in scenario order, which is the enumeration order
  std::map<std::string, std::shared_ptr<Counters>> counters;  // since the last scenario load
  std::map<std::string, unsigned long> handles_open;          // never reset: handles outlive loads
  std::string last_error;
  std::wstring global_error;
  unsigned long enumerations = 0;

  // The watched scenario file; the name is constant after the first use.
  std::string file;
  std::mutex file_mu;  // serialises reloads; taken before mu
  FileId file_id;      // Protected by file_mu.
  std::atomic<std::int64_t> next_check_ns{0};
};

State& S() {
  // Never destroyed: hosts may still call in while the process exits.
  static State* s = [] {
    auto* st = new State;
    if (const char* f = std::getenv("ZARN_HUBSIM_SCENARIO"); f != nullptr) st->file = f;
    return st;
  }();
  return *s;
}

// With the hub's mutex held.
void UnplugLocked(Instance& inst) {
  inst.gone = true;
  for (hid_device* d : inst.handles) d->cv.notify_all();
}

void Unplug(Instance& inst) {
  std::lock_guard<std::mutex> lk(inst.mu);
  UnplugLocked(inst);
}

// A new plugging-in of `h`; with the registry's mutex held.
std::shared_ptr<Instance> PlugIn(State& s, const Hub& h, Clock::time_point now) {
  std::shared_ptr<Counters>& c = s.counters[h.path];
  if (!c) c = std::make_shared<Counters>();
  return std::make_shared<Instance>(h, c, now);
}

// Installs a new scenario. With `keep_unchanged`, hubs whose entry is the same as before keep
// their state and open handles; all others are unplugged and, if plugged, start afresh.
void Install(State& s, Scenario sc, bool keep_unchanged) {
  const auto now = Clock::now();
  if (!keep_unchanged) {
    s.counters.clear();
    s.enumerations = 0;
  }
  std::vector<Slot> next;
  for (Hub& h : sc.hubs) {
    auto old = std::find_if(s.slots.begin(), s.slots.end(),
                            [&](const Slot& x) { return x.cfg.path == h.path; });
    if (keep_unchanged && old != s.slots.end() && old->cfg.source == h.source) {
      next.push_back(std::move(*old));
      s.slots.erase(old);
      continue;
    }
    Slot slot;
    slot.cfg = std::move(h);
    if (slot.cfg.plugged) slot.inst = PlugIn(s, slot.cfg, now);
    next.push_back(std::move(slot));
  }
  for (Slot& gone : s.slots) {
    if (gone.inst) Unplug(*gone.inst);
  }
  s.slots = std::move(next);
}

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  ok = static_cast<bool>(in);
  return ss.str();
}

FileId Identify(const std::string& path) {
  FileId id;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// Looks at the scenario file at most every 50 ms and installs it when it changed. A file that
// does not parse is reported on standard error and leaves the running scenario as it is.
void MaybeReload(bool force = false) {
  State& s = S();
  if (s.file.empty()) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::int64_t due = s.next_check_ns.load(std::memory_order_relaxed);
  if (!force && (now < due || !s.next_check_ns.compare_exchange_strong(due, now + 50'000'000)))
    return;
  std::lock_guard<std::mutex> fl(s.file_mu);
  const FileId id = Identify(s.file);
  if (id == s.file_id) return;
  s.file_id = id;
  if (!id.exists) {
    std::fprintf(stderr, "hubsim: %s: cannot read the scenario file\n", s.file.c_str());
    return;
  }
  bool ok = false;
  const std::string text = ReadFile(s.file, ok);
  Scenario sc;
  std::string err;
  if (!ok || !ParseScenario(text, sc, err)) {
    std::fprintf(stderr, "hubsim: %s: %s\n", s.file.c_str(),
                 ok ? err.c_str() : "cannot read the scenario file");
    return;
  }
  std::lock_guard<std::mutex> lk(s.mu);
  Install(s, std::move(sc), /*keep_unchanged=*/true);
}

// Whether fault `i` of `inst` strikes for a request with command `cmd` (-1: not decodable).
bool Strikes(Instance& inst, std::size_t i, int cmd) {
  const Fault& f = inst.cfg.faults[i];
  if (f.cmd >= 0 && f.cmd != cmd) return false;
  ++inst.matches[i];
  if (inst.matches[i] <= f.after || inst.hits[i] >= f.count) return false;
  // Past the spared ones, the every-th, 2 * every-th, ... request; `every` 1 hits each of them.
  if ((inst.matches[i] - f.after) % f.every != 0) return false;
  ++inst.hits[i];
  return true;
}

void Enqueue(hid_device* dev, Clock::time_point ready, std::vector<std::uint8_t> report) {
  auto at = std::upper_bound(
      dev->queue.begin(), dev->queue.end(), ready,
      [](Clock::time_point t, const hid_device::Pending& p) { return t < p.ready; });
  dev->queue.insert(at, hid_device::Pending{ready, std::move(report)});
}

std::vector<std::uint8_t> UnsolicitedReport(const Instance& inst) {
  Response r;
  r.addr = inst.cfg.sensor.address;
  r.data = {0x55};
  return EncodeResponse(r);
}

void FailDevice(hid_device* dev, const wchar_t* why) {
  dev->failed = true;
  dev->error = why;
}

wchar_t* Wide(const std::string& utf8) {
  std::vector<wchar_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > utf8.size()) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    std::uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  auto* w = static_cast<wchar_t*>(std::calloc(out.size() + 1, sizeof(wchar_t)));
  if (w != nullptr) std::copy(out.begin(), out.end(), w);
  return w;
}

}  // namespace
}  // namespace hubsim

using hubsim::Clock;
using hubsim::Fault;
using hubsim::S;

HUBSIM_EXPORT int hid_init(void) {
  hubsim::MaybeReload(/*force=*/true);
  return 0;
}

HUBSIM_EXPORT int hid_exit(void) { return 0; }

HUBSIM_EXPORT struct hid_device_info* hid_enumerate(unsigned short vendor_id,
                                                    unsigned short product_id) {
  hubsim::MaybeReload();
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  ++s.enumerations;
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (const hubsim::Slot& slot : s.slots) {
    if (!slot.inst || slot.inst->gone) continue;
    const hubsim::Hub& h = slot.cfg;
    if ((vendor_id != 0 && vendor_id != h.vendor_id) ||
        (product_id != 0 && product_id != h.product_id))
      continue;
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) break;
    info->path = strdup(h.path.c_str());
    info->vendor_id = h.vendor_id;
    info->product_id = h.product_id;
    info->serial_number = hubsim::Wide(h.serial);
    info->release_number = h.release;
    info->manufacturer_string = hubsim::Wide(h.manufacturer);
    info->product_string = hubsim::Wide(h.product);
    info->usage_page = h.usage_page;
    info->usage = h.usage;
    info->interface_number = h.interface;
    info->bus_type = static_cast<hid_bus_type>(h.bus_type);
    *tail = info;
    tail = &info->next;
  }
  return head;
}

HUBSIM_EXPORT void hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

HUBSIM_EXPORT hid_device* hid_open_path(const char* path) {
  hubsim::MaybeReload();
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (path == nullptr) return nullptr;
  auto slot = std::find_if(s.slots.begin(), s.slots.end(),
                           [&](const hubsim::Slot& x) { return x.cfg.path == path; });
  if (slot == s.slots.end() || !slot->inst || slot->inst->gone) {
    s.global_error = L"no such device";
    return nullptr;
  }
  hubsim::Instance& inst = *slot->inst;
  std::lock_guard<std::mutex> il(inst.mu);
  for (std::size_t i = 0; i < inst.cfg.faults.size(); ++i) {
    if (inst.cfg.faults[i].kind == Fault::Kind::kOpenFails && hubsim::Strikes(inst, i, -1)) {
      ++inst.counters->failed_opens;
      s.global_error = L"simulated open failure";
      return nullptr;
    }
  }
  auto* dev = new hid_device;
  dev->hub = slot->inst;
  dev->opened_at = Clock::now();
  for (const Fault& f : inst.cfg.faults) {
    if (f.kind == Fault::Kind::kUnsolicited && f.every_ms > 0) {
      dev->next_unsolicited =
          std::min(dev->next_unsolicited, dev->opened_at + std::chrono::milliseconds(f.every_ms));
    }
  }
  inst.handles.insert(dev);
  ++inst.counters->opens;
  ++s.handles_open[inst.cfg.path];
  return dev;
}

HUBSIM_EXPORT hid_device* hid_open(unsigned short vendor_id, unsigned short product_id,
                                   const wchar_t* serial) {
  hid_device_info* list = hid_enumerate(vendor_id, product_id);
  hid_device* dev = nullptr;
  for (hid_device_info* i = list; i != nullptr && dev == nullptr; i = i->next) {
    if (serial == nullptr ||
        (i->serial_number != nullptr && std::wcscmp(serial, i->serial_number) == 0)) {
      dev = hid_open_path(i->path);
    }
  }
  hid_free_enumeration(list);
  return dev;
}

HUBSIM_EXPORT void hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  {
    auto& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    std::lock_guard<std::mutex> il(dev->hub->mu);
    dev->hub->handles.erase(dev);
    --s.handles_open[dev->hub->cfg.path];
  }
  delete dev;
}

HUBSIM_EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  if (dev == nullptr || data == nullptr) return -1;
  hubsim::MaybeReload();
  hubsim::Instance& inst = *dev->hub;
  std::lock_guard<std::mutex> lk(inst.mu);
  if (dev->failed || inst.gone) {
    hubsim::FailDevice(dev, L"device disconnected");
    return -1;
  }
  const auto now = Clock::now();
  ++inst.counters->requests;
  const hubsim::Decoded decoded = hubsim::DecodeRequest(data, length);
  const int cmd = decoded.header ? decoded.request.cmd : -1;

  bool no_answer = false, bad_crc = false, wrong_seq = false, short_frame = false,
       long_frame = false, extra = false;
  std::optional<std::uint8_t> status;
  std::size_t short_len = 1;
  std::uint32_t delay_ms = 0;
  for (std::size_t i = 0; i < inst.cfg.faults.size(); ++i) {
    const Fault& f = inst.cfg.faults[i];
    switch (f.kind) {
      case Fault::Kind::kOpenFails:
      case Fault::Kind::kReadError:
        continue;
      case Fault::Kind::kUnsolicited:
        if (f.every_ms > 0) continue;
        break;
      default:
        break;
    }
    if (!hubsim::Strikes(inst, i, cmd)) continue;
    switch (f.kind) {
      case Fault::Kind::kNoAnswer:
        no_answer = true;
        break;
      case Fault::Kind::kDelay:
        delay_ms += f.delay_ms;
        break;
      case Fault::Kind::kBadCrc:
        bad_crc = true;
        break;
      case Fault::Kind::kWrongSeq:
        wrong_seq = true;
        break;
      case Fault::Kind::kStatus:
        status = f.status;
        break;
      case Fault::Kind::kShortFrame:
        short_frame = true;
        short_len = f.length;
        break;
      case Fault::Kind::kLongFrame:
        long_frame = true;
        break;
      case Fault::Kind::kUnsolicited:
        extra = true;
        break;
      default:
        break;
    }
  }
  if (no_answer) return static_cast<int>(length);
  std::optional<hubsim::Response> resp = inst.sensor.Handle(decoded, now);
  if (!resp) return static_cast<int>(length);
  if (status) resp->status = *status;
  if (wrong_seq) resp->seq = static_cast<std::uint8_t>((resp->seq + 1) & 3);
  std::vector<std::uint8_t> report = hubsim::EncodeResponse(*resp);
  const std::size_t crc_at = 3 + report[2];
  if (bad_crc) report[crc_at] = static_cast<std::uint8_t>(report[crc_at] ^ 0xFF);
  if (long_frame) {
    report[1] = static_cast<std::uint8_t>(report[1] | 0x20);
    report[2] = 0xFF;
  }
  if (short_frame) report.resize(std::min(short_len, report.size()));
  const auto ready = now + std::chrono::milliseconds(inst.cfg.latency_ms + delay_ms);
  hubsim::Enqueue(dev, ready, std::move(report));
  if (extra) hubsim::Enqueue(dev, ready, hubsim::UnsolicitedReport(inst));
  ++dev->exchanges;
  dev->cv.notify_all();
  return static_cast<int>(length);
}

HUBSIM_EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                   int milliseconds) {
  if (dev == nullptr || data == nullptr) return -1;
  hubsim::MaybeReload();
  hubsim::Instance& inst = *dev->hub;
  std::unique_lock<std::mutex> lk(inst.mu);
  const auto start = Clock::now();
  const auto deadline =
      milliseconds < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto now = Clock::now();
    if (dev->failed) return -1;
    if (inst.gone) {
      hubsim::FailDevice(dev, L"device disconnected");
      return -1;
    }
    auto wake = deadline;
    for (const Fault& f : inst.cfg.faults) {
      if (f.kind != Fault::Kind::kReadError) continue;
      bool strike = false;
      if (f.after_ms) {
        const auto at = dev->opened_at + std::chrono::milliseconds(*f.after_ms);
        strike = now >= at;
        wake = std::min(wake, at);
      }
      if (f.after_exchanges && dev->exchanges >= *f.after_exchanges && dev->queue.empty())
        strike = true;
      if (strike) {
        hubsim::FailDevice(dev, L"device disconnected");
        if (f.unplug) hubsim::UnplugLocked(inst);
        return -1;
      }
    }
    if (now >= dev->next_unsolicited) {
      hubsim::Enqueue(dev, now, hubsim::UnsolicitedReport(inst));
      std::uint32_t every = 0;
      for (const Fault& f : inst.cfg.faults) {
        if (f.kind == Fault::Kind::kUnsolicited && f.every_ms > 0)
          every = every == 0 ? f.every_ms : std::min(every, f.every_ms);
      }
      dev->next_unsolicited = now + std::chrono::milliseconds(every);
    }
    if (!dev->queue.empty() && dev->queue.front().ready <= now) {
      std::vector<std::uint8_t> report = std::move(dev->queue.front().report);
      dev->queue.pop_front();
      const std::size_t n = std::min(length, report.size());
      std::memcpy(data, report.data(), n);
      return static_cast<int>(n);
    }
    if (now >= deadline) return 0;
    if (!dev->queue.empty()) wake = std::min(wake, dev->queue.front().ready);
    wake = std::min(wake, dev->next_unsolicited);
    dev->cv.wait_until(lk, wake);
  }
}

HUBSIM_EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return hid_read_timeout(dev, data, length, -1);
}

HUBSIM_EXPORT int hid_set_nonblocking(hid_device*, int) { return 0; }

HUBSIM_EXPORT const wchar_t* hid_error(hid_device* dev) {
  if (dev == nullptr) {
    auto& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.global_error.empty() ? nullptr : s.global_error.c_str();
  }
  std::lock_guard<std::mutex> lk(dev->hub->mu);
  return dev->error.empty() ? nullptr : dev->error.c_str();
}

#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
// From hidapi 0.15 on, hosts ask this after a failed read. A handle fails as a whole, reads and
// writes alike, so its one text serves both; like hidapi's, the answer is never null.
HUBSIM_EXPORT const wchar_t* hid_read_error(hid_device* dev) {
  std::lock_guard<std::mutex> lk(dev->hub->mu);
  return dev->error.empty() ? L"Success" : dev->error.c_str();
}
#endif

// The rest of the API is not served by the simulated hubs; defining it keeps a preloaded host
// from handing a simulated handle to the real library.
HUBSIM_EXPORT int hid_send_feature_report(hid_device*, const unsigned char*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_feature_report(hid_device*, unsigned char*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_input_report(hid_device*, unsigned char*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_manufacturer_string(hid_device*, wchar_t*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_product_string(hid_device*, wchar_t*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_serial_number_string(hid_device*, wchar_t*, size_t) { return -1; }
HUBSIM_EXPORT int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }
HUBSIM_EXPORT struct hid_device_info* hid_get_device_info(hid_device*) { return nullptr; }
HUBSIM_EXPORT int hid_get_report_descriptor(hid_device*, unsigned char*, size_t) { return -1; }
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
HUBSIM_EXPORT int hid_send_output_report(hid_device*, const unsigned char*, size_t) { return -1; }
#endif

HUBSIM_EXPORT const struct hid_api_version* hid_version(void) {
  static const hid_api_version v{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                 HID_API_VERSION_PATCH};
  return &v;
}

HUBSIM_EXPORT const char* hid_version_str(void) { return HID_API_VERSION_STR; }

// Control functions.

HUBSIM_EXPORT int hubsim_load_scenario(const char* json_text) {
  hubsim::Scenario sc;
  std::string err;
  const bool ok = json_text != nullptr && hubsim::ParseScenario(json_text, sc, err);
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!ok) {
    s.last_error = json_text == nullptr ? "no scenario" : err;
    return -1;
  }
  s.last_error.clear();
  hubsim::Install(s, std::move(sc), /*keep_unchanged=*/false);
  return 0;
}

HUBSIM_EXPORT int hubsim_set_plugged(const char* path, int plugged) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  for (hubsim::Slot& slot : s.slots) {
    if (path == nullptr || slot.cfg.path != path) continue;
    if (plugged == 0) {
      if (slot.inst) hubsim::Unplug(*slot.inst);
      slot.inst.reset();
    } else if (!slot.inst || slot.inst->gone) {
      slot.inst = hubsim::PlugIn(s, slot.cfg, Clock::now());
    }
    return 0;
  }
  return -1;
}

namespace {
unsigned long CountOf(const char* path, std::atomic<unsigned long> hubsim::Counters::*which) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.counters.find(path == nullptr ? "" : path);
  return it == s.counters.end() ? 0 : ((*it->second).*which).load();
}
}  // namespace

HUBSIM_EXPORT unsigned long hubsim_open_count(const char* path) {
  return CountOf(path, &hubsim::Counters::opens);
}
HUBSIM_EXPORT unsigned long hubsim_failed_open_count(const char* path) {
  return CountOf(path, &hubsim::Counters::failed_opens);
}
HUBSIM_EXPORT unsigned long hubsim_request_count(const char* path) {
  return CountOf(path, &hubsim::Counters::requests);
}

HUBSIM_EXPORT unsigned long hubsim_open_handles(const char* path) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.handles_open.find(path == nullptr ? "" : path);
  return it == s.handles_open.end() ? 0 : it->second;
}

HUBSIM_EXPORT unsigned long hubsim_enumerate_count(void) {
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.enumerations;
}

HUBSIM_EXPORT const char* hubsim_last_error(void) {
  // The text stays valid until the next failed load; tests read it right after one.
  auto& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.last_error.c_str();
}
