#pragma once

// Filling the measurement record from the identified sensor and its readings.

#include "record/measurement.hpp"
#include "tmpl/time.hpp"
#include "zarnbus/records.hpp"
#include "zarndevice/device.hpp"

namespace app {

// The record of one sensor: Serial and Name from `dev`, Values empty with room for its channels.
record::jsonMeas NewMeas(const zarndevice::ZarnDevice& dev);

// Fills `m` for one cycle: Time = `stamp`; Counter and Flags from `reading`; one entry per value
// of the reading, with the channel's texts from `dev` (empty for an index without a channel
// description). Values keeps its storage from cycle to cycle; Ch is left null.
void fillMeas(record::jsonMeas& m, const zarndevice::ZarnDevice& dev,
              const zarnbus::ReadCurrentData& reading, const tmpl::Time& stamp);

}  // namespace app
