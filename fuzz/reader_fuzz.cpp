// The payload reader over arbitrary bytes: the compact dictionary walk with handlers that read
// varying amounts (it must always end, moving forward), the plain decoders, and the Description
// command, whose bootloader handler reads past its entries, over a single-part answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_bus.hpp"
#include "zarnbus/reader.hpp"
#include "zarnbus/zarnbus.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

support::Status ReadByKey(zarnbus::Reader& r, std::uint8_t key) {
  switch (key % 6) {
    case 0:
      return {};
    case 1:
      return r.ReadUint16().error();
    case 2:
      return r.ReadUint32().error();
    case 3:
      return r.ReadFloat32().error();
    case 4:
      return r.ReadPString().error();
    default: {
      // Read a string and then a word: errors only when the payload is exhausted.
      auto s = r.ReadPString();
      if (!s) return s.error();
      return r.ReadUint16().error();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  zarnbus::Reader::Handlers handlers;
  std::size_t calls = 0;
  for (std::uint8_t key = 0; key < 32; ++key) {
    if (key % 7 == 3) continue;  // some keys without a handler
    handlers.emplace(key, [key, &calls](zarnbus::Reader& r) {
      ++calls;
      return ReadByKey(r, key);
    });
  }
  zarnbus::Reader r(in);
  support::Status err = r.CompactDictParser(handlers);
  Check(err.IsOk() || err.Is(support::ErrEof));
  // Each entry is at least two bytes long, so there are never more calls than half the input.
  Check(calls <= size / 2 + 1);

  zarnbus::Reader plain(in);
  while (plain.Len() > 0) {
    auto s = plain.ReadPString();
    Check(plain.Pos() <= size);
    if (!s) {
      // Only a length byte with nothing behind it.
      Check(s.error().Is(support::ErrEof) && plain.Len() == 0);
      break;
    }
  }
  Check(plain.ReadByte().error().Is(support::ErrEof));

  // The Description command over the input as a single-part answer.
  if (size <= 250) {
    std::vector<std::uint8_t> frame{0x01, 0x20, static_cast<std::uint8_t>(size + 2),
                                    static_cast<std::uint8_t>(size), 0x00};
    frame.insert(frame.end(), in.begin(), in.end());
    std::vector<std::uint8_t> script{0x00, static_cast<std::uint8_t>(frame.size())};
    script.insert(script.end(), frame.begin(), frame.end());
    auto bus = std::make_shared<fuzzing::FuzzBus>(script);
    auto session = zarnbus::CreateZarnbus(bus);
    auto desc = session->Description();
    if (desc.ok()) {
      Check(desc->Dict.size() <= 1);
    } else {
      Check(desc.error().Is(support::ErrEof));
    }
  }
  return 0;
}
